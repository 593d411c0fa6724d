#!/usr/bin/python3
"""A fake of the makers' focus service on loopback, over HTTP or HTTPS (the per-run test CA).

  fake_focus.py DIR [--tls CERT KEY] [--base /api/v1/ai]  -> prints the port, serves until killed

Endpoints (POST, under the base path): activate, focus/classify, focus/feedback.
Files in DIR (read at every request, so a test may change them between calls):
  tokens.json   {"invite code": "device token", ...}; activate answers the token of a known code,
                every other code 401 {"error": ...}; classify and feedback want "Bearer <a token>"
  script.json   a list of scripted answers, each used once, in order, before the automatic ones:
                {"status": 200, "headers": [["Name", "value"]], "body": "text" | "body_hex": "..",
                 "size": N (a body of N bytes of "a"), "delay": s (before the status line),
                 "drip": [chunk_bytes, interval_s], "cut": N (send N bytes of the body, then close),
                 "no_length": true}, or {"auto": true} for one automatic answer
  requests.jsonl  one line per request: {"method", "path", "headers": [raw lines in order],
                "body_hex", "body"}
The automatic classify answer names every thread of the request, with its newest mail as evidence.
"""
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

args = sys.argv[1:]
folder = args.pop(0)
cert = key = None
base = "/api/v1/ai"
while args:
    a = args.pop(0)
    if a == "--tls":
        cert, key = args.pop(0), args.pop(0)
    elif a == "--base":
        base = args.pop(0).rstrip("/")
lock = threading.Lock()


def load(name, default):
    try:
        with open(os.path.join(folder, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def next_script():
    with lock:
        script = load("script.json", [])
        if not script:
            return None
        first = script.pop(0)
        tmp = os.path.join(folder, "script.json.tmp")
        with open(tmp, "w") as f:
            json.dump(script, f)
        os.replace(tmp, os.path.join(folder, "script.json"))
        return first


def record(entry):
    with lock:
        with open(os.path.join(folder, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def authorized(headers):
    tokens = set(load("tokens.json", {}).values())
    for line in headers:
        name, _, value = line.partition(":")
        if name.strip().lower() == "authorization":
            value = value.lstrip(" \t")  # the raw rest of the line: a token's own blanks count
            return value.startswith("Bearer ") and value[len("Bearer "):] in tokens
    return False


def automatic(path, headers, body):
    if path == base + "/activate":
        try:
            code = json.loads(body)["invite_code"]
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "ugyldig forespørgsel"}
        token = load("tokens.json", {}).get(code)
        if token is None:
            return 401, {"error": "ukendt invitationskode"}
        return 200, {"access_token": token}
    if path in (base + "/focus/classify", base + "/focus/feedback"):
        if not authorized(headers):
            return 401, {"error": "ugyldig adgang"}
        request = json.loads(body)
        if path.endswith("feedback"):
            return 200, {"accepted": len(request["feedback"])}
        results = []
        for t in request["threads"]:
            newest = t["messages"][-1]
            results.append({"id": t["id"], "state": "answer", "priority": 50, "confidence": "high",
                            "reason": "Automatisk svar", "evidence_message_ids": [newest["id"]],
                            "next_action": "reply", "deadline": None})
        return 200, {"model": "fake-focus-1", "results": results}
    return 404, {"error": "ukendt sti"}


REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found", 400: "Bad Request",
           401: "Unauthorized", 404: "Not Found", 413: "Payload Too Large", 429: "Too Many Requests",
           500: "Internal Server Error"}


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path = lines[0].split(" ")[0:2]
            headers = lines[1:]
            length = 0
            for line in headers:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            while len(rest) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                rest += chunk
            body = rest[:length]
        except (OSError, ValueError):
            return
        record({"method": method, "path": path, "headers": headers, "body_hex": body.hex(),
                "body": body.decode("utf-8", "replace")})
        script = next_script()
        if script is None or script.get("auto"):
            status, value = automatic(path, headers, body.decode("utf-8", "replace"))
            script = dict(script or {}, status=status, body=json.dumps(value, ensure_ascii=False))
        self.answer(sock, script)

    def answer(self, sock, s):
        time.sleep(s.get("delay", 0))
        if "body_hex" in s:
            payload = bytes.fromhex(s["body_hex"])
        elif "size" in s:
            payload = b"a" * s["size"]
        else:
            payload = s.get("body", "").encode("utf-8")
        status = s.get("status", 200)
        head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
        names = set()
        for name, value in s.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
            names.add(name.lower())
        if "content-type" not in names:
            head += "Content-Type: application/json\r\n"
        if not s.get("no_length") and status != 204:
            head += "Content-Length: %d\r\n" % len(payload)
        head += "Connection: close\r\n\r\n"
        try:
            sock.sendall(head.encode("latin-1"))
            if status == 204:
                return
            if "cut" in s:
                sock.sendall(payload[:s["cut"]])
                return
            if "drip" in s:
                size, interval = s["drip"]
                for i in range(0, len(payload), size):
                    sock.sendall(payload[i:i + size])
                    time.sleep(interval)
                return
            sock.sendall(payload)
        except OSError:
            pass
        finally:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        conn, addr = self.socket.accept()
        if cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            conn = ctx.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, addr

    def finish_request(self, request, client_address):
        if cert:
            try:
                request.settimeout(30)
                request.do_handshake()
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)


srv = Server(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
