#!/usr/bin/env python3
"""A stand-in Ollama server for the client tests, on 127.0.0.1.

Usage: fake_ollama.py SCRIPT LOG
Prints the port it listens on, then serves. Every request re-reads SCRIPT,
a JSON object mapping "METHOD /path" to a list of replies used in turn (the
last one repeats); each reply has "status", "body" (text), and optionally
"delay" (seconds before the head), "body_delay" (seconds after the head)
and "cut" (send a head promising more body than is sent, then close).
Every request is appended to LOG as one JSON line: method, path, headers,
body.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCRIPT, LOG = sys.argv[1], sys.argv[2]
counts = {}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        key = method + " " + self.path
        with lock:
            with open(LOG, "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": method, "path": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": body}) + "\n")
            with open(SCRIPT, encoding="utf-8") as f:
                script = json.load(f)
            replies = script.get(key) or [{"status": 404, "body": "{\"error\":\"no such path\"}"}]
            n = counts.get(key, 0)
            counts[key] = n + 1
            reply = replies[min(n, len(replies) - 1)]
        time.sleep(reply.get("delay", 0))
        data = reply.get("body", "").encode("utf-8")
        self.send_response(reply["status"])
        self.send_header("Content-Type", reply.get("type", "application/json"))
        self.send_header("Content-Length", str(len(data) + (1000 if reply.get("cut") else 0)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        time.sleep(reply.get("body_delay", 0))
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def answer(self, method):
        try:
            self.handle_one(method)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up first, as some tests mean it to

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
