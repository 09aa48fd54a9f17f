#!/usr/bin/env python3
"""A web server for the browse_web tests on 127.0.0.1, plain http, or https
when a certificate and its key follow the log path. Each request is logged
as one JSON line (path and headers in the order received) before it is
answered; the port is printed; it stops when stdin closes.

  /page          an HTML page (text/html)
  /doctype-text  an HTML page served as text/plain
  /plain         plain text
  /status/N      status N with the body "no such page\\n"
  /error-bytes/N status 500 with N bytes of "e"
  /redirect/N    a 302 to /redirect/N-1; /redirect/0 answers "arrived"
  /to?URL        a 302 to URL (percent-decoded)
  /bytes/N       N bytes of "a" (application/octet-stream)
  /no-type       a body without a content-type header
  /bad-type      a content-type holding a byte that is not ASCII
  /latin1        the Latin-1 bytes of "café" served as UTF-8 text
  /cut           promises 100 bytes, sends 10 and closes"""
import json
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
LOCK = threading.Lock()

PAGE = (b"<!doctype html><html><head><title>Release &amp; notes   for\n  v2</title>"
        b"<style>body { color: red }</style><script>alert('x')</script></head>"
        b"<body><nav>Home</nav><h1>Version 2</h1><p>First   paragraph.</p><p>Second &lt;one&gt;</p>"
        b"<ul><li>caf\xc3\xa9</li><li>\xe6\x97\xa5\xe6\x9c\xac</li></ul><svg><text>drawn</text></svg>"
        b"<div>a&nbsp;b &mdash; c</div></body></html>")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # a client that stopped reading at its cap

    def do_GET(self):
        with LOCK, open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        path = self.path
        if path == "/page":
            self.answer(200, PAGE, [("content-type", "text/html; charset=utf-8")])
        elif path == "/doctype-text":
            self.answer(200, b"<!DOCTYPE HTML>\n<title>Sniffed</title><p>one</p><p>two</p>",
                        [("content-type", "text/plain")])
        elif path == "/plain":
            self.answer(200, b"just <b>text</b>\n", [("content-type", "text/plain; charset=utf-8")])
        elif path.startswith("/status/"):
            self.answer(int(path[len("/status/"):]), b"no such page\n", [("content-type", "text/plain")])
        elif path.startswith("/error-bytes/"):
            self.answer(500, b"e" * int(path[len("/error-bytes/"):]), [("content-type", "text/plain")])
        elif path.startswith("/redirect/"):
            left = int(path[len("/redirect/"):])
            if left == 0:
                self.answer(200, b"arrived", [("content-type", "text/plain")])
            else:
                self.answer(302, b"moved", [("location", "/redirect/%d" % (left - 1))])
        elif path.startswith("/to?"):
            self.answer(302, b"", [("location", urllib.parse.unquote(path[len("/to?"):]))])
        elif path.startswith("/bytes/"):
            self.answer(200, b"a" * int(path[len("/bytes/"):]), [("content-type", "application/octet-stream")])
        elif path == "/no-type":
            self.answer(200, b"untyped")
        elif path == "/bad-type":
            self.answer(200, b"typed", [("content-type", "text/pl\u00e4in")])
        elif path == "/latin1":
            self.answer(200, b"caf\xe9", [("content-type", "text/plain; charset=utf-8")])
        elif path == "/cut":
            self.send_response(200)
            self.send_header("content-type", "text/plain")
            self.send_header("content-length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        else:
            self.answer(404, b"unknown path\n")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
