#!/usr/bin/python3
"""Holds the sources to their layers: each folder includes only the folders it may depend on,
and no two files (a header and its source count as one) include each other in a circle.

Usage: check_layers.py SOURCE_DIR. Prints every breach and exits 1 when there is one."""

import pathlib
import re
import sys

# Folder -> the folders its files may include besides their own (common may use the
# checked and durable opening of files, a library of its own below it).
ALLOWED = {
    "common": {"platform/checked_file", "platform/durable_file"},
    "platform": {"common"},
    "service/nucleo": {"common", "platform"},
    "service/modem": {"common", "platform", "service/nucleo"},
    "service/almacen": {"common", "platform", "service/nucleo"},
    "service/alertas": {"common", "platform", "service/nucleo"},
    "service/envio": {"common", "platform", "service/nucleo", "service/almacen"},
    "service/anfitrion": {"common", "platform", "service"},
    "viewer": {"common", "platform"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel):
    for folder in sorted(ALLOWED, key=len, reverse=True):
        if rel == folder or rel.startswith(folder + "/"):
            return folder
    return None


def allowed(folder, target):
    if folder_of(target) == folder:
        return True
    return any(target == a or target.startswith(a + "/") or target.startswith(a + ".")
               for a in ALLOWED[folder])


def unit(rel):
    """A header and its source are one unit."""
    return re.sub(r"\.(h|cpp)$", "", rel)


def main():
    root = pathlib.Path(sys.argv[1])
    breaches = []
    edges = {}
    for path in sorted(root.glob("**/*")):
        if path.suffix not in (".h", ".cpp") or "build" in path.relative_to(root).parts:
            continue
        rel = path.relative_to(root).as_posix()
        folder = folder_of(rel)
        if folder is None:
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if not (root / target).exists():
                continue  # a system or generated header
            if not allowed(folder, target):
                breaches.append(f"{rel}: includes {target}, outside what {folder} may use")
            if unit(target) != unit(rel):
                edges.setdefault(unit(rel), set()).add(unit(target))

    # Circles among the units: depth-first search, each circle told once.
    seen_cycles = set()
    state = {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                cycle = stack[stack.index(nxt):]
                key = frozenset(cycle)
                if key not in seen_cycles:
                    seen_cycles.add(key)
                    breaches.append("include circle: " + " -> ".join(cycle + [nxt]))
            elif state.get(nxt) is None:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in sorted(edges):
        if state.get(node) is None:
            visit(node, [])

    for b in breaches:
        print(b)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
