#!/usr/bin/python3
"""An HTTPS fake of Microsoft's token endpoint (POST .../oauth2/v2.0/token).

  fake_ms_token.py CERT KEY SCRIPT RECORD  -> prints the port, then serves until killed
SCRIPT: a JSON list of answers used in turn (the last one repeats):
  {"status": 200, "body": "...", "delay": seconds}
RECORD: one JSON line per request: {"path", "content_type", "body"}.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler

from tls_http import send_answer, serve_tls

cert, key, script_path, record = sys.argv[1:5]
answers = json.load(open(script_path))
count = [0]


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8", "replace")
        with open(record, "a") as f:
            f.write(json.dumps({"path": self.path, "content_type": self.headers.get("Content-Type"),
                                "body": body}) + "\n")
        a = answers[min(count[0], len(answers) - 1)]
        count[0] += 1
        data = a.get("body", "").encode("latin-1") if a.get("raw") else a.get("body", "").encode()
        send_answer(self, a, data, {"Content-Type": "application/json"})

    def log_message(self, *args):
        pass


serve_tls(Handler, cert, key)
