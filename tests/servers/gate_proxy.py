#!/usr/bin/python3
"""A loopback TCP proxy whose gate the test opens and closes, to hold a client's connection
before a single byte reaches the server (a synchronisation that has begun, and waits).

  gate_proxy.py TARGET_PORT   -> prints its port, then serves until its standard input ends
Commands on standard input, one a line:
  hold      connections accepted from now on wait, with no connection to the server, until release
  release   the waiting connections and every later one go through
Each accepted connection is told on standard output as "accepted N" (N = 1, 2, ...), once it is
accepted and before it waits at the gate.
"""
import socket
import sys
import threading

target_port = int(sys.argv[1])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(32)
print(srv.getsockname()[1], flush=True)

gate = threading.Event()
gate.set()
out = threading.Lock()


def tell(line):
    with out:
        print(line, flush=True)


def close(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def pump(src, dst, done):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    done()


def serve(client):
    gate.wait()
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    ended = threading.Event()

    def done():
        if not ended.is_set():
            ended.set()
            close(client, upstream)

    threading.Thread(target=pump, args=(upstream, client, done), daemon=True).start()
    pump(client, upstream, done)


def accept():
    n = 0
    while True:
        client, _ = srv.accept()
        n += 1
        tell(f"accepted {n}")
        threading.Thread(target=serve, args=(client,), daemon=True).start()


threading.Thread(target=accept, daemon=True).start()
for line in sys.stdin:
    command = line.strip()
    if command == "hold":
        gate.clear()
    elif command == "release":
        gate.set()
    tell(f"done {command}")
