#!/usr/bin/python3
"""A private Dovecot 2.3 for one test run.

  dovecot.py start DIR CERTDIR USER:PASSWORD... [--oauth USER:TOKEN]   (TOKEN * takes any token)
                   [--set "NAME = VALUE"]   (a line added to the configuration)
      writes the configuration under DIR, starts Dovecot and a token-introspection fake, and prints
      one JSON line: {"tls_port": N, "plain_port": N}. TLS from the first byte on 127.0.0.1;
      a plaintext listener on 127.0.0.2 where plaintext logins are refused.
  dovecot.py stop DIR
  dovecot.py introspect PORT TOKENFILE    (internal: the oauth2 passdb's introspection endpoint)

Every IMAP session's input is recorded under DIR/rawlog (one *.in file per session).
Folders: INBOX, Sent (\\Sent), "Sent Items", Junk (\\Junk), Spam, Archive (\\Archive).
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

NOBODY_UID = 65534
NOBODY_GID = 65534


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_port(host, port, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def start(argv):
    d = os.path.abspath(argv[0])
    certs = os.path.abspath(argv[1])
    users, oauth, settings = [], [], []
    rest = argv[2:]
    i = 0
    while i < len(rest):
        if rest[i] == "--oauth":
            oauth.append(rest[i + 1].split(":", 1))
            i += 2
        elif rest[i] == "--set":
            settings.append(rest[i + 1])
            i += 2
        else:
            users.append(rest[i].split(":", 1))
            i += 1
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o755)
    for sub in ("run", "state", "mail", "rawlog"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    os.chmod(os.path.join(d, "mail"), 0o777)
    os.chmod(os.path.join(d, "rawlog"), 0o777)

    with open(os.path.join(d, "users"), "w") as f:
        for user, password in users:
            f.write(f"{user}:{{PLAIN}}{password}::::::\n")
    with open(os.path.join(d, "tokens.json"), "w") as f:
        json.dump({token: user for user, token in oauth}, f)

    tls_port = free_port("127.0.0.1")
    plain_port = free_port("127.0.0.2")
    intro_port = free_port("127.0.0.1")

    with open(os.path.join(d, "oauth2.conf"), "w") as f:
        f.write(f"introspection_mode = post\n"
                f"introspection_url = http://127.0.0.1:{intro_port}/introspect\n"
                f"username_attribute = username\n"
                f"active_attribute = active\n"
                f"active_value = true\n"
                f"tokeninfo_url = http://127.0.0.1:{intro_port}/tokeninfo?token=\n")

    conf = f"""
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap
listen = 127.0.0.1, 127.0.0.2
ssl = yes
ssl_cert = <{certs}/server.crt
ssl_key = <{certs}/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain login xoauth2
auth_failure_delay = 0
mail_max_userip_connections = 10
login_trusted_networks =
first_valid_uid = 1
mail_location = maildir:~/Maildir
rawlog_dir = {d}/rawlog
default_login_user = dovenull
default_internal_user = dovecot
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.2
    port = {plain_port}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {tls_port}
    ssl = yes
  }}
}}
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/users
}}
passdb {{
  driver = oauth2
  mechanisms = xoauth2
  args = {d}/oauth2.conf
}}
userdb {{
  driver = static
  args = uid={NOBODY_UID} gid={NOBODY_GID} home={d}/mail/%u
}}
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Sent {{
    special_use = \\Sent
    auto = create
  }}
  mailbox "Sent Items" {{
    auto = create
  }}
  mailbox Junk {{
    special_use = \\Junk
    auto = create
  }}
  mailbox Spam {{
    auto = create
  }}
  mailbox Archive {{
    special_use = \\Archive
    auto = create
  }}
}}
""" + "".join(line + "\n" for line in settings)
    conf_path = os.path.join(d, "dovecot.conf")
    with open(conf_path, "w") as f:
        f.write(conf)

    intro = subprocess.Popen([sys.executable, os.path.abspath(__file__), "introspect", str(intro_port),
                              os.path.join(d, "tokens.json")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(d, "introspect.log"), "w"), start_new_session=True)
    with open(os.path.join(d, "introspect.pid"), "w") as f:
        f.write(str(intro.pid))

    # The daemon outlives this script; holding none of the test's descriptors, it never keeps a
    # test runner waiting on a test that has already ended.
    start_log = os.path.join(d, "dovecot-start.log")
    with open(start_log, "w") as log:
        started = subprocess.run(["dovecot", "-c", conf_path], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    if started.returncode != 0:
        sys.stderr.write(open(start_log).read())
        sys.exit(1)
    if not (wait_port("127.0.0.1", tls_port) and wait_port("127.0.0.2", plain_port)
            and wait_port("127.0.0.1", intro_port)):
        sys.stderr.write(open(os.path.join(d, "dovecot.log")).read() if os.path.exists(
            os.path.join(d, "dovecot.log")) else "dovecot did not start\n")
        stop([d])
        sys.exit(1)
    print(json.dumps({"tls_port": tls_port, "plain_port": plain_port}), flush=True)


def stop(argv):
    d = os.path.abspath(argv[0])
    conf_path = os.path.join(d, "dovecot.conf")
    if os.path.exists(conf_path):
        subprocess.run(["dovecot", "-c", conf_path, "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    pid_file = os.path.join(d, "introspect.pid")
    if os.path.exists(pid_file):
        try:
            os.kill(int(open(pid_file).read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        os.unlink(pid_file)


def introspect(argv):
    port, token_file = int(argv[0]), argv[1]
    tokens = json.load(open(token_file))

    class Handler(BaseHTTPRequestHandler):
        def answer(self, token):
            user = tokens.get(token) or tokens.get("*")
            body = json.dumps({"active": True, "username": user} if user else {"active": False}).encode()
            self.send_response(200 if user else 401)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            form = urllib.parse.parse_qs(self.rfile.read(n).decode())
            self.answer((form.get("token") or [""])[0])

        def do_GET(self):
            q = urllib.parse.urlparse(self.path)
            token = (urllib.parse.parse_qs(q.query).get("token") or [""])[0]
            auth = self.headers.get("Authorization", "")
            if not token and auth.lower().startswith("bearer "):
                token = auth[7:]
            self.answer(token)

        def log_message(self, *args):
            pass

    HTTPServer(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    {"start": start, "stop": stop, "introspect": introspect}[sys.argv[1]](sys.argv[2:])
