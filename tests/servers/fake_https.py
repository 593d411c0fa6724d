#!/usr/bin/python3
"""An HTTPS fake of web hosts, chosen by the Host header (tests send real host names to it).

  fake_https.py CERT KEY ROUTES RECORD  -> prints the port, then serves until killed
ROUTES: a JSON object "HOST PATH" -> answer; PATH is the path without its query. An answer:
  {"status": 200, "body": "...", "delay": seconds, "headers": {"Name": "value"}}
  {"redirect_with_code": "CODE"}: an OAuth authorize endpoint: 302 to the query's redirect_uri
      with code=CODE and the query's state (or "state" from the answer, to play a wrong one).
Unknown routes answer 404. RECORD: one JSON line per request: {"method", "host", "path", "query", "body"}.
"""
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler

from tls_http import send_answer, serve_tls

cert, key, routes_path, record = sys.argv[1:5]
routes = json.load(open(routes_path))


class Handler(BaseHTTPRequestHandler):
    def answer(self, method):
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0]
        path, _, query = self.path.partition("?")
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        with open(record, "a") as f:
            f.write(json.dumps({"method": method, "host": host, "path": path, "query": query, "body": body}) + "\n")
        a = routes.get(host + " " + path)
        if a is None:
            a = {"status": 404, "body": "not here"}
        if "redirect_with_code" in a:
            q = dict(urllib.parse.parse_qsl(query))
            state = a.get("state", q.get("state", ""))
            target = q["redirect_uri"] + "/?" + urllib.parse.urlencode({"code": a["redirect_with_code"], "state": state})
            send_answer(self, dict(a, status=302), b"", {"Location": target})
            return
        send_answer(self, a, a.get("body", "").encode(), a.get("headers", {}))

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")

    def log_message(self, *args):
        pass


serve_tls(Handler, cert, key)
