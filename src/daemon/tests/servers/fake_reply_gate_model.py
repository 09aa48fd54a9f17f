#!/usr/bin/env python3
"""A fake gate model for the companion loop's tests: answers Ollama chat requests
on 127.0.0.1 with the verdict the first path segment names (content, thinking or
neither; slow, failing), echoing the request's model, logs each request body as
one JSON line, prints its port and stops when stdin closes."""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
LOCK = threading.Lock()

# scenario: (content, thinking)
REPLIES = {
    "force_no": ('{"force": false, "reason": "a passing remark"}', ""),
    "force_thinking": ("", '{"force": false, "reason": "read from thinking"}'),
    "speak_yes": ('{"speak": true, "reason": "a failing build"}', ""),
    "speak_no": ('{"speak": false, "reason": "nothing to add"}', ""),
    "speak_thinking": ("hmm", '{"speak": true, "reason": "read from thinking"}'),
    "junk": ('no "verdict" here', ""),
    "slow3": ('{"speak": true, "force": true, "reason": "late"}', ""),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("content-length", "0")))
        scenario = self.path.strip("/").split("/", 1)[0]
        with LOCK, open(LOG, "a") as log:
            log.write(json.dumps({"scenario": scenario, "body": raw.decode("utf-8", "replace")}) + "\n")
        if scenario == "slow3":
            time.sleep(3)
        if scenario == "error":
            body = b"overloaded"
            self.send_response(503)
        else:
            content, thinking = REPLIES.get(scenario, ("", ""))
            try:
                model = json.loads(raw).get("model", "gate")
            except ValueError:
                model = "gate"
            message = {"role": "assistant", "content": content}
            if thinking:
                message["thinking"] = thinking
            body = json.dumps({"model": model, "created_at": "2026-05-04T10:00:00Z", "message": message,
                               "done": True, "done_reason": "stop",
                               "prompt_eval_count": 1000, "eval_count": 50}).encode()
            self.send_response(200)
            self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
