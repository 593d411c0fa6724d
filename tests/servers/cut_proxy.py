#!/usr/bin/python3
"""A loopback TCP proxy that cuts one connection after a number of bytes from the server.

  cut_proxy.py TARGET_PORT CUT_AFTER CONNECTION  -> prints its port, then serves until killed
Connections are numbered 1, 2, ... in the order they are accepted; connection CONNECTION (0: every
one) is closed in both directions once CUT_AFTER bytes have gone from the server to the client.
The bytes are those on the wire (TLS records), so the cut falls wherever that offset lands.
"""
import socket
import sys
import threading

target_port, cut_after, cut_conn = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(32)
print(srv.getsockname()[1], flush=True)


def close(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def pump(src, dst, limit, on_end):
    sent = 0
    try:
        while True:
            want = 65536 if limit is None else min(65536, limit - sent)
            if want <= 0:
                break
            data = src.recv(want)
            if not data:
                break
            dst.sendall(data)
            sent += len(data)
    except OSError:
        pass
    on_end()


def serve(client, number):
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    limit = cut_after if cut_conn in (0, number) else None
    done = threading.Event()

    def end():
        if not done.is_set():
            done.set()
            close(client, upstream)

    threading.Thread(target=pump, args=(client, upstream, None, end), daemon=True).start()
    pump(upstream, client, limit, end)


count = 0
while True:
    c, _ = srv.accept()
    count += 1
    threading.Thread(target=serve, args=(c, count), daemon=True).start()
