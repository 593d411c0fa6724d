#!/usr/bin/python3
"""A scripted SMTP server with TLS from the first byte, for replies aiosmtpd cannot be made to give.

  fake_smtp.py CERT KEY RECORDFILE   -> prints {"host": "127.0.0.1", "port": N}, then serves until killed

Every connection first reads its script from RECORDFILE.script (JSON; none or {} for an ordinary
dialogue) and then answers as an ordinary submission server (AUTH PLAIN and LOGIN, any login
accepted), except at the one point the script names:
  {"at": POINT, "nth": N, "reply": TEXT, "then": WHAT}
POINT: greeting, ehlo (the reply to EHLO and to a HELO after it), auth (the reply that ends the
login), mail, rcpt (the Nth RCPT, from 1; default 1), data, dot (the reply after the final dot).
TEXT: the reply sent there in place of the ordinary one, its lines joined by "\\n"; absent or null:
no reply. WHAT, after the reply (or in its place): "" (the dialogue goes on), "close" (the
connection closed without a TLS close), "reset" (closed with a TCP reset), "silent" (nothing more
is sent; the server reads until the client sends QUIT or goes), "hold" (nothing is sent until RECORDFILE.go
appears, then the connection is closed), "later" (nothing is sent until RECORDFILE.go appears, then TEXT
or the ordinary reply, and the dialogue goes on).
RECORDFILE gets one JSON line per event: {"conn": N, "event": E, ...}: connect, command (verb: the
command's first word; a login's own lines are never recorded), dot (the final dot was received),
message (data: base64 of the bytes between DATA and the dot, dot-stuffing undone).
"""
import base64
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

cert, key, record = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(16)
lock = threading.Lock()
counter = [0]


def log(conn_id, event, **fields):
    with lock, open(record, "a") as f:
        f.write(json.dumps(dict(conn=conn_id, event=event, **fields)) + "\n")


def load_script():
    try:
        with open(record + ".script") as f:
            return json.load(f) or {}
    except (FileNotFoundError, ValueError):
        return {}


class Ended(Exception):
    pass


class Session:
    def __init__(self, conn, conn_id, script):
        self.conn = conn
        self.id = conn_id
        self.script = script
        self.buf = b""
        self.rcpts = 0

    def line(self):
        while b"\n" not in self.buf:
            data = self.conn.recv(65536)
            if not data:
                raise Ended()
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r")

    def send(self, text):
        self.conn.sendall("".join(l + "\r\n" for l in text.split("\n")).encode())

    def answer(self, point, ordinary, nth=1):
        """The ordinary reply, or what the script says at this point."""
        s = self.script
        if s.get("at") != point or s.get("nth", 1) != nth:
            self.send(ordinary)
            return
        if s.get("then") == "later":
            self.wait_for_go()
            self.send(s["reply"] if s.get("reply") is not None else ordinary)
            return
        if s.get("reply") is not None:
            self.send(s["reply"])
        then = s.get("then", "")
        if then == "close":
            raise Ended()
        if then == "reset":
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raise Ended()
        if then == "silent":
            # Until the client gives up: its QUIT, or its end of the connection.
            while self.line().split(b" ", 1)[0].upper() != b"QUIT":
                pass
            raise Ended()
        if then == "hold":
            self.wait_for_go()
            raise Ended()

    def wait_for_go(self):
        while not os.path.exists(record + ".go"):
            time.sleep(0.05)

    def login(self, first):
        words = first.split()
        mech = words[1].upper() if len(words) > 1 else ""
        if mech == "PLAIN" and len(words) == 2:
            self.send("334 ")
            self.line()
        elif mech == "LOGIN":
            if len(words) == 2:
                self.send("334 VXNlcm5hbWU6")
                self.line()
            self.send("334 UGFzc3dvcmQ6")
            self.line()
        self.answer("auth", "235 2.7.0 Godkendt")

    def data(self):
        self.answer("data", "354 Slut med en linje med et punktum")
        s = self.script
        if s.get("at") == "data" and not str(s.get("reply") or "").startswith("3"):
            return  # refused: no message follows
        body = []
        while True:
            line = self.line()
            if line == b".":
                break
            body.append(line[1:] if line.startswith(b".") else line)
        log(self.id, "dot")
        log(self.id, "message", data=base64.b64encode(b"".join(l + b"\r\n" for l in body)).decode())
        self.answer("dot", "250 2.0.0 Modtaget")

    def run(self):
        self.answer("greeting", "220 fake.test ESMTP")
        while True:
            line = self.line().decode("utf-8", "replace")
            verb = line.split(" ", 1)[0].upper()
            log(self.id, "command", verb=verb)
            if verb == "EHLO":
                self.answer("ehlo", "250-fake.test\n250-AUTH PLAIN LOGIN\n250 8BITMIME")
            elif verb == "HELO":
                self.answer("ehlo", "250 fake.test")
            elif verb == "AUTH":
                self.login(line)
            elif verb == "MAIL":
                self.answer("mail", "250 2.1.0 Afsender ok")
            elif verb == "RCPT":
                self.rcpts += 1
                self.answer("rcpt", "250 2.1.5 Modtager ok", self.rcpts)
            elif verb == "DATA":
                self.data()
            elif verb == "QUIT":
                self.send("221 2.0.0 Farvel")
                raise Ended()
            else:
                self.send("250 2.0.0 Ok")


def serve(raw, conn_id):
    script = load_script()
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    try:
        Session(conn, conn_id, script).run()
    except (Ended, ssl.SSLError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


print(json.dumps({"host": "127.0.0.1", "port": srv.getsockname()[1]}), flush=True)
while True:
    raw, _ = srv.accept()
    counter[0] += 1
    log(counter[0], "connect")
    threading.Thread(target=serve, args=(raw, counter[0]), daemon=True).start()
