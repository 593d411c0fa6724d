"""What the HTTPS fakes share: the scripted answer written out, and serving over TLS on a free port."""
import ssl
import time
from http.server import ThreadingHTTPServer


def send_answer(handler, answer, data, headers):
    """Waits the answer's "delay", then writes its status, `headers`, the length and `data`."""
    time.sleep(answer.get("delay", 0))
    handler.send_response(answer.get("status", 200))
    for k, v in headers.items():
        handler.send_header(k, v)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def serve_tls(handler_class, cert, key):
    """Prints the port chosen by the system, then serves until killed."""
    srv = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()
