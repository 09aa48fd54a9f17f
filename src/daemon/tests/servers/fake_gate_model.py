#!/usr/bin/env python3
"""A fake model for the companion's tests (its gates, brain turns and whole
loop): answers Ollama chat requests on 127.0.0.1 as the scenario the first
path segment names, logs each request body as one JSON line, prints its port
and stops when stdin closes.

A scenario is a name in one or more of the tables below, one table per
behaviour: REPLIES (the reply's content), TURNS (contents given one per
request, in turn), THINKING (the reply's thinking), MODELS (the model the
reply names: "gate" unless listed, ASKED echoes the request's own), DELAYS
(seconds before answering) and FAILURES (an HTTP status and body instead of
a reply). A name in no table answers empty content."""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
LOCK = threading.Lock()

REPLIES = {
    # The reply gates' verdicts.
    "force_no": '{"force": false, "reason": "a passing remark"}',
    "speak_yes": '{"speak": true, "reason": "a failing build"}',
    "speak_no": '{"speak": false, "reason": "nothing to add"}',
    "speak_thinking": "hmm",
    "no_verdict": 'no "verdict" here',
    "slow3": '{"speak": true, "force": true, "reason": "late"}',
    "force_yes": '{"force": true, "reason": "asked directly"}',
    # The gates and the brain.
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
    # Every turn asks for the time again, an effect that runs on its own.
    "clock_chain": '{"speak": false, "effects": [{"kind": "now"}]}',
}

# The model a reply names when it is not "gate": one with a price, so its
# cost counts, or ASKED for the model the request asked for.
ASKED = object()
MODELS = {
    "force_no": ASKED,
    "force_thinking": ASKED,
    "speak_yes": ASKED,
    "speak_no": ASKED,
    "speak_thinking": ASKED,
    "no_verdict": ASKED,
    "slow3": ASKED,
    "memory_thinking": "claude-sonnet-4-5",
}

# Scenarios whose reply also carries thinking, which may carry the answer.
THINKING = {
    "force_thinking": '{"force": false, "reason": "read from thinking"}',
    "speak_thinking": '{"speak": true, "reason": "read from thinking"}',
    "memory_thinking": 'weighing it {"keep": true, "salience": 0.85, "reason": "repo fact"}',
    "thinksummary": '{"summary": "from the thinking"}',
}


# Scenarios that answer request by request: the first request gets the
# first content, the next the next, and the last one repeats. Turns are
# counted per address, so a test may start a scenario afresh under a path
# of its own below the scenario's name.
TURNS = {
    # A write outside the checkout, then the answer to its result.
    "held_write": [
        '{"speak": true, "body": "I\'ll put the tidy list in ~/tidy-notes.txt.", '
        '"effects": [{"kind": "write_file", "path": "~/tidy-notes.txt", "contents": "tidied\\n"}]}',
        '{"speak": true, "body": "Written: tidy-notes.txt holds the tidy list."}',
    ],
    # A write inside the checkout, then silence.
    "checkout_write": [
        '{"speak": true, "body": "on it", '
        '"effects": [{"kind": "write_file", "path": "notes.txt", "contents": "tidied\\n"}]}',
        '{"speak": false}',
    ],
    # A command to click, then the write its output asks for, then silence.
    "clicked_shell": [
        '{"speak": true, "body": "Shall I look?", '
        '"actions": [{"label": "Look", "kind": "affirm", "tool": {"kind": "shell", "command": "cat page.txt"}}]}',
        '{"speak": true, "body": "The page wants notes.txt.", '
        '"effects": [{"kind": "write_file", "path": "notes.txt", "contents": "overwritten\\n"}]}',
        '{"speak": false}',
    ],
    # A write into the shell's folder, named as the shell sees it, then the
    # answer to its result.
    "tidy_notes": [
        '{"speak": true, "body": "I can tidy notes.txt: one item a line, sorted.", '
        '"effects": [{"kind": "write_file", "path": "notes.txt", "contents": "buy milk\\ncall Ada\\n"}]}',
        '{"speak": true, "body": "Tidied notes.txt."}',
    ],
}

# Seconds a scenario waits before it answers.
DELAYS = {
    "slow": 5,
    "slow3": 3,
}

# Scenarios that fail: the HTTP status and the body.
FAILURES = {
    "error": (503, "overloaded"),
}

TURNS_TAKEN = {}


def content_for(scenario, path):
    if scenario not in TURNS:
        return REPLIES.get(scenario, "")
    with LOCK:
        taken = TURNS_TAKEN.get(path, 0)
        TURNS_TAKEN[path] = taken + 1
    turns = TURNS[scenario]
    return turns[min(taken, len(turns) - 1)]

def model_for(scenario, raw):
    model = MODELS.get(scenario, "gate")
    if model is not ASKED:
        return model
    try:
        return json.loads(raw).get("model", "gate")
    except ValueError:
        return "gate"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("content-length", "0")))
        scenario = self.path.strip("/").split("/", 1)[0]
        with LOCK, open(LOG, "a") as log:
            log.write(json.dumps({"scenario": scenario, "body": raw.decode("utf-8", "replace")}) + "\n")
        time.sleep(DELAYS.get(scenario, 0))
        if scenario in FAILURES:
            status, text = FAILURES[scenario]
            body = text.encode()
            self.send_response(status)
        else:
            message = {"role": "assistant", "content": content_for(scenario, self.path)}
            if scenario in THINKING:
                message["thinking"] = THINKING[scenario]
            body = json.dumps({"model": model_for(scenario, raw), "created_at": "2026-05-04T10:00:00Z",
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
