#!/usr/bin/env python3
"""A picture server over https for the vesk picture fetch tests, on
127.0.0.1 with the test certificate it is given. Arguments: the log path,
the certificate and its key. Each request's path is logged as one JSON line
before it is answered; the port is printed; it stops when stdin closes.

  /bytes/N     a 200 with N bytes
  /to-http     a 302 to the same place over plain http
  /to-path     a 302 to /bytes/3 on the same host"""
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG, CERTIFICATE, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOCK, open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path}) + "\n")
        port = self.server.server_address[1]
        if self.path.startswith("/bytes/"):
            body = b"\x89" * int(self.path[len("/bytes/"):])
            self.send_response(200)
            self.send_header("content-type", "image/png")
        elif self.path == "/to-http":
            body = b""
            self.send_response(302)
            self.send_header("location", "http://localhost:%d/bytes/3" % port)
        elif self.path == "/to-path":
            body = b""
            self.send_response(302)
            self.send_header("location", "/bytes/3")
        else:
            body = b"not here"
            self.send_response(404)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # a client that stopped reading at its cap


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERTIFICATE, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
