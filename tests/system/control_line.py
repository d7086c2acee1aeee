#!/usr/bin/python3
"""One control command to a tool's control socket (the GSM simulator's): sends LINE, prints the
reply line without its line break. Exit status 1 when the socket cannot be reached or no whole
reply comes within 10 s.

usage: control_line.py SOCKET LINE
"""
import socket
import sys


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    path, line = sys.argv[1], sys.argv[2]
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(path)
            s.sendall(line.encode() + b"\n")
            reply = b""
            while b"\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
    except OSError as e:
        print(f"{path}: {e}", file=sys.stderr)
        return 1
    if b"\n" not in reply:
        print(f"{path}: no whole reply to {line!r}", file=sys.stderr)
        return 1
    print(reply.split(b"\n", 1)[0].decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
