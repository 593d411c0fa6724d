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


class _TlsServer(ThreadingHTTPServer):
    """Each connection's handshake runs in that connection's own thread: done in accept, one slow
    or stalled client held up every later one, and on a busy machine their time-outs with it."""

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return  # a client that refused the certificate, or went away
        super().finish_request(request, client_address)


def serve_tls(handler_class, cert, key):
    """Prints the port chosen by the system, then serves until killed."""
    srv = _TlsServer(("127.0.0.1", 0), handler_class)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()
