#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) on loopback for one test.

  smtp_server.py RECORD CADIR [options]   -> prints {"host": H, "port": N}, then serves until killed
Options:
  --tls implicit|starttls|plain  TLS from the first byte (default), STARTTLS required before
                                 AUTH and mail, or no TLS and no STARTTLS at all
  --port587                      listen on port 587 of a free 127.0.0.x address (x >= 10), with a
                                 leaf certificate for that address signed by the test CA
  --cert server|wrongname|untrusted|expired   certificate of CADIR (not with --port587)
  --old-tls                      TLS 1.0 and 1.1 only
  --auth PLAIN,LOGIN,XOAUTH2     mechanisms announced (default PLAIN,LOGIN); "none" announces no
                                 AUTH and accepts mail without a login
  --user USER:PASSWORD           accepted password login (repeatable)
  --token USER:TOKEN             accepted XOAUTH2 bearer token (repeatable)
Recipients whose local part starts with "refuse" are refused with 550.
RECORD gets one JSON line per event: {"session", "event", ...}: connect, ehlo (name), auth
(mechanism, login, password or token, ok), mail (address), rcpt (address, accepted), data (the
DATA command), message (mail_from, rcpt_tos, data: base64 of the bytes as received).
"""
import argparse
import asyncio
import base64
import itertools
import json
import logging
import os
import random
import socket
import ssl
import subprocess
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, MISSING

warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)

p = argparse.ArgumentParser()
p.add_argument("record")
p.add_argument("cadir")
p.add_argument("--tls", default="implicit", choices=["implicit", "starttls", "plain"])
p.add_argument("--port587", action="store_true")
p.add_argument("--cert", default="server")
p.add_argument("--old-tls", action="store_true")
p.add_argument("--auth", default="PLAIN,LOGIN")
p.add_argument("--user", action="append", default=[])
p.add_argument("--token", action="append", default=[])
args = p.parse_args()

users = dict(u.split(":", 1) for u in args.user)
tokens = dict(t.split(":", 1) for t in args.token)
offered = [] if args.auth == "none" else [m.strip().upper() for m in args.auth.split(",") if m.strip()]
sessions = itertools.count(1)


def record(session, event, **fields):
    with open(args.record, "a") as f:
        f.write(json.dumps(dict(session=session, event=event, **fields)) + "\n")


def leaf_for(ip):
    """A certificate for one IP address, signed by the test CA."""
    d = os.path.dirname(os.path.abspath(args.record))
    key, csr, crt, ext = (os.path.join(d, n) for n in ("leaf.key", "leaf.csr", "leaf.crt", "leaf.ext"))
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + ip],
                   check=True, capture_output=True)
    with open(ext, "w") as f:
        f.write(f"subjectAltName=IP:{ip}\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(args.cadir, "ca.crt"),
                    "-CAkey", os.path.join(args.cadir, "ca.key"), "-CAcreateserial",
                    "-CAserial", os.path.join(d, "ca.srl"), "-out", crt, "-days", "2", "-extfile", ext],
                   check=True, capture_output=True)
    return crt, key


def bind_socket():
    if not args.port587:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        return s
    hosts = [f"127.0.0.{x}" for x in range(10, 251)]
    random.shuffle(hosts)
    for h in hosts:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((h, 587))
            return s
        except OSError:
            s.close()
    sys.exit("no free 127.0.0.x:587")


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        record(session.id, "ehlo", name=hostname, tls=session.ssl is not None or args.tls == "implicit")
        session.host_name = hostname
        out = []
        for r in responses:
            if r[4:].upper().startswith("AUTH"):
                if offered:
                    out.append("250-AUTH " + " ".join(offered))
            else:
                out.append(r)
        return out

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        record(session.id, "mail", address=address)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        accepted = not address.split("@")[0].startswith("refuse")
        record(session.id, "rcpt", address=address, accepted=accepted)
        if not accepted:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record(session.id, "message", mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
               data=base64.b64encode(envelope.original_content).decode())
        return "250 2.0.0 Message accepted"

    async def auth_XOAUTH2(self, server, args_):  # noqa: N802 (aiosmtpd finds mechanisms by this name)
        return await xoauth2(server, args_)


async def xoauth2(server, args_):
    if len(args_) == 1:
        raw = await server.challenge_auth("")
        if raw is MISSING:
            return AuthResult(success=False, handled=False)
    else:
        try:
            raw = base64.b64decode(args_[1], validate=True)
        except Exception:
            return AuthResult(success=False, handled=False)
    fields = raw.split(b"\x01")
    user = fields[0][5:].decode("utf-8", "replace") if fields[0].startswith(b"user=") else ""
    token = next((f[12:] for f in fields if f.startswith(b"auth=Bearer ")), b"").decode("utf-8", "replace")
    ok = bool(user) and tokens.get(user) == token
    record(server.session.id, "auth", mechanism="XOAUTH2", login=user, token=token, ok=ok)
    return AuthResult(success=ok, handled=False, auth_data=user)


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode("utf-8", "replace")
    password = auth_data.password.decode("utf-8", "replace")
    ok = users.get(login) == password
    record(session.id, "auth", mechanism=mechanism, login=login, password=password, ok=ok)
    return AuthResult(success=ok, handled=False, auth_data=login)


class RecordingSMTP(SMTP):
    def _create_session(self):
        s = super()._create_session()
        s.id = next(sessions)
        return s

    def connection_made(self, transport):
        first = self.transport is None
        super().connection_made(transport)
        if first:
            record(self.session.id, "connect")

    async def smtp_DATA(self, arg):
        record(self.session.id, "data")
        return await super().smtp_DATA(arg)


def main():
    sock = bind_socket()
    host = sock.getsockname()[0]
    if args.port587:
        cert, key = leaf_for(host)
    else:
        cert, key = (os.path.join(args.cadir, args.cert + ext) for ext in (".crt", ".key"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if args.old_tls:
        # OpenSSL 3 offers TLS 1.0/1.1 only at security level 0. A client that wants more is
        # refused in the handshake with the protocol_version alert, as a real server sends it
        # (asyncio's TLS would close without the alert), so no SMTP follows.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        sock.listen()
        print(json.dumps({"host": host, "port": sock.getsockname()[1]}), flush=True)
        while True:
            conn, _ = sock.accept()
            try:
                ctx.wrap_socket(conn, server_side=True).close()
            except (ssl.SSLError, OSError):
                conn.close()

    all_mechs = {"PLAIN", "LOGIN", "XOAUTH2"}
    exclude = list(all_mechs - set(offered))
    kwargs = dict(hostname="smtp.test", authenticator=authenticator, auth_exclude_mechanism=exclude,
                  auth_required=bool(offered), data_size_limit=64 * 1024 * 1024)
    if args.tls == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=True, auth_require_tls=True)
    else:
        kwargs.update(auth_require_tls=False)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: RecordingSMTP(Handler(), loop=loop, **kwargs), sock=sock,
        ssl=ctx if args.tls == "implicit" else None))
    sock.listen()
    print(json.dumps({"host": host, "port": sock.getsockname()[1]}), flush=True)
    loop.run_forever()


main()
