#!/usr/bin/env python3
"""A local model server for the artist's model listing tests, on 127.0.0.1.
Arguments: the log path and a reply file, read again for every request:
{"status": N, "models": [...], "capabilities": [...]}. "GET /api/tags"
answers the status with {"models": ...}; "POST /api/show" answers 200 with
{"capabilities": ...}. Each request's method and path are logged as one
JSON line before it is answered; the port is printed; it stops when stdin
closes."""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG, REPLIES = sys.argv[1], sys.argv[2]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, method):
        length = int(self.headers.get("content-length") or 0)
        if length:
            self.rfile.read(length)
        with LOCK:
            with open(LOG, "a") as log:
                log.write(json.dumps({"method": method, "path": self.path}) + "\n")
            with open(REPLIES) as f:
                replies = json.load(f)
        if method == "GET" and self.path == "/api/tags":
            status = replies["status"]
            body = json.dumps({"models": replies["models"]} if status == 200 else {"error": "server is busy"})
        elif method == "POST" and self.path == "/api/show":
            status, body = 200, json.dumps({"capabilities": replies["capabilities"]})
        else:
            status, body = 404, json.dumps({"error": "no such path"})
        data = body.encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
