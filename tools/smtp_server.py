#!/usr/bin/python3
"""A real SMTP server for the tests and the demonstration: TLS from the first byte, AUTH LOGIN
checked.

Every accepted message is written to --out as N.eml (the raw DATA bytes) with N.env beside
it, one "name value" line each: mail_from, rcpt_to (one line per recipient), peer_port (the
client's port), authenticated (0/1), ehlo (the name the client gave). Every AUTH attempt adds a line "mechanism<TAB>login<TAB>
success(0/1)<TAB>peer_port" to auth.log: never the password. The chosen port
is written to --ready once the server listens. The server ends on SIGTERM/SIGINT or when
its parent process goes away.

With --print, every accepted message is also told on the standard output, flushed at once:
"mail: From ... To ... Subject ..." and the first lines of its decoded text, indented. The
password may come from a file (--password-file) so that it never shows in the process list.
"""

import argparse
import asyncio
import ctypes
import email
import email.policy
import logging
import os
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


BODY_LINES = 6


def describe(mail_from, rcpt_tos, content):
    """The short account of one mail that --print writes."""
    try:
        msg = email.message_from_bytes(content, policy=email.policy.default)
        subject = str(msg.get("Subject", ""))
        part = msg.get_body(preferencelist=("plain", "html"))
        text = part.get_content() if part is not None else ""
    except Exception as e:  # a mail we cannot read is still told, with the reason
        subject, text = "", "(unreadable: %s)" % e
    lines = ["mail: From %s To %s Subject %s" % (mail_from, ", ".join(rcpt_tos), subject)]
    body = [l.rstrip() for l in text.splitlines() if l.strip()]
    lines += ["  " + l for l in body[:BODY_LINES]]
    if len(body) > BODY_LINES:
        lines.append("  ...")
    return "\n".join(lines) + "\n"


class Handler:
    def __init__(self, out, mode, print_mails):
        self.out = out
        self.mode = mode
        self.print_mails = print_mails
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.mode == "no-auth":
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.out, "%06d" % self.count)
        lines = ["mail_from " + envelope.mail_from]
        lines += ["rcpt_to " + r for r in envelope.rcpt_tos]
        lines.append("peer_port %d" % (session.peer[1] if session.peer else 0))
        lines.append("authenticated %d" % (1 if session.authenticated else 0))
        lines.append("ehlo " + (session.host_name or ""))
        write_atomically(base + ".env", ("\n".join(lines) + "\n").encode())
        write_atomically(base + ".eml", envelope.original_content or b"")
        if self.print_mails:
            sys.stdout.write(describe(envelope.mail_from, envelope.rcpt_tos,
                                      envelope.original_content or b""))
            sys.stdout.flush()
        return "250 OK"


class Silent(asyncio.Protocol):
    """Takes the connection (and the TLS handshake) and never says a word."""

    open = []

    def connection_made(self, transport):
        Silent.open.append(transport)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ready", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--password-file", help="read the password from the first line of this file")
    p.add_argument("--print", action="store_true", dest="print_mails",
                   help="tell every accepted mail on the standard output")
    p.add_argument("--mode", choices=["login", "no-auth", "plain-only", "silent"],
                   default="login")
    args = p.parse_args()
    if args.password_file:
        with open(args.password_file) as f:
            args.password = f.readline().rstrip("\r\n")
    # The mails are Latin-1; what is printed goes out as UTF-8 whatever the locale says.
    sys.stdout.reconfigure(encoding="utf-8", errors="replace")

    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    parent = os.getppid()
    try:
        ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass
    if os.getppid() != parent:
        return

    auth_log = os.path.join(args.out, "auth.log")

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        login = auth_data.login.decode("latin-1") if isinstance(auth_data, LoginPassword) else ""
        with open(auth_log, "a") as f:
            f.write("%s\t%s\t%d\t%d\n" % (mechanism, login, 1 if ok else 0,
                                          session.peer[1] if session.peer else 0))
        return AuthResult(success=ok, handled=False)

    async def serve():
        loop = asyncio.get_running_loop()
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
        handler = Handler(args.out, args.mode, args.print_mails)
        if args.mode == "silent":
            factory = Silent
        else:
            def factory():
                return SMTP(handler, hostname="smtp.orvalen.test", loop=loop,
                            authenticator=authenticator, auth_require_tls=False,
                            auth_required=args.mode == "login",
                            auth_exclude_mechanism=["LOGIN"] if args.mode == "plain-only"
                            else None)
        server = await loop.create_server(factory, host="127.0.0.1", port=args.port, ssl=ctx)
        port = server.sockets[0].getsockname()[1]
        write_atomically(args.ready, str(port).encode())

        stop = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        while not stop.is_set():
            if os.getppid() != parent:
                break
            try:
                await asyncio.wait_for(stop.wait(), 0.5)
            except asyncio.TimeoutError:
                pass
        server.close()
        for t in Silent.open:
            t.abort()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
