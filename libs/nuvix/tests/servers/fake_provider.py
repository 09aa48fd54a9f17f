#!/usr/bin/python3
"""A fake model service for the tests: speaks the Anthropic Messages,
OpenAI chat-completions and Ollama chat wire formats on 127.0.0.1.

The first path segment names the scenario (the tests put it in the base
URL), the rest names the API.  Streamed replies use chunked transfer and
split every event across two network writes.  Each request is appended as
one JSON line to the log file named on the command line.  The port is
printed on the first line of standard output.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_PATH = sys.argv[1]
LOG_LOCK = threading.Lock()
PAUSE = 0.02  # between the two halves of an event, and between events


def sse(name, data):
    text = json.dumps(data) if not isinstance(data, str) else data
    return (f"event: {name}\n" if name else "") + f"data: {text}\n\n"


def anthropic_stream(scenario):
    start = sse("message_start", {"type": "message_start", "message": {
        "id": "msg_1", "model": "claude-test",
        "usage": {"input_tokens": 10, "output_tokens": 1, "cache_read_input_tokens": 3}}})
    if scenario == "tools":
        return [start,
                sse("content_block_start", {"index": 0, "content_block": {"type": "tool_use", "id": "toolu_1", "name": "get_weather"}}),
                sse("content_block_delta", {"index": 0, "delta": {"type": "input_json_delta", "partial_json": "{\"city\":"}}),
                sse("content_block_delta", {"index": 0, "delta": {"type": "input_json_delta", "partial_json": " \"Oslo\"}"}}),
                sse("content_block_stop", {"index": 0}),
                sse("message_delta", {"delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 9}}),
                sse("message_stop", {})]
    events = [start,
              sse("content_block_start", {"index": 0, "content_block": {"type": "text", "text": ""}}),
              sse("ping", {"type": "ping"}),
              sse("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": "Hel"}})]
    if scenario == "malformed":
        events.append("event: content_block_delta\ndata: {not json\n\n")
    events += [sse("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": "lo"}}),
               sse("content_block_stop", {"index": 0}),
               sse("message_delta", {"delta": {"stop_reason": "max_tokens" if scenario == "maxtokens" else "end_turn"},
                                     "usage": {"output_tokens": 5}}),
               sse("message_stop", {})]
    return events


def openai_chunk(delta, finish=None):
    return {"id": "chatcmpl-1", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def openai_stream(scenario):
    if scenario == "tools":
        events = [openai_chunk({"role": "assistant", "content": None, "tool_calls": [
                      {"index": 0, "id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": ""}}]}),
                  openai_chunk({"tool_calls": [{"index": 0, "function": {"arguments": "{\"city\":"}}]}),
                  openai_chunk({"tool_calls": [{"index": 0, "function": {"arguments": " \"Oslo\"}"}}]}),
                  openai_chunk({}, "tool_calls")]
    else:
        events = [openai_chunk({"role": "assistant", "content": ""}), openai_chunk({"content": "Hel"})]
        if scenario == "malformed":
            events.append("{not json")
        events += [openai_chunk({"content": "lo"}), openai_chunk({}, "length" if scenario == "maxtokens" else "stop")]
    events.append({"id": "chatcmpl-1", "choices": [], "usage": {
        "prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15, "prompt_tokens_details": {"cached_tokens": 3}}})
    return [sse(None, e) for e in events] + [sse(None, "[DONE]")]


def ollama_line(obj):
    return json.dumps(obj) + "\n"


def ollama_stream(scenario):
    if scenario == "tools":
        lines = [{"model": "llama-test", "message": {"role": "assistant", "content": "", "tool_calls": [
            {"function": {"name": "get_weather", "arguments": {"city": "Oslo"}}}]}, "done": False}]
    else:
        lines = [{"model": "llama-test", "message": {"role": "assistant", "content": "Hel"}, "done": False}]
        if scenario == "malformed":
            lines.append("{not json")
        lines.append({"model": "llama-test", "message": {"role": "assistant", "content": "lo"}, "done": False})
    last = {"model": "llama-test", "message": {"role": "assistant", "content": ""}, "done": True,
            "prompt_eval_count": 10, "eval_count": 5}
    if scenario == "maxtokens":
        last["done_reason"] = "length"
    lines.append(last)
    return [l + "\n" if isinstance(l, str) else ollama_line(l) for l in lines]


def whole_reply(api, scenario):
    if api == "anthropic":
        if scenario == "tools":
            return {"id": "msg_1", "model": "claude-test", "stop_reason": "tool_use",
                    "content": [{"type": "text", "text": "Checking."},
                                {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"unit": "c", "city": "Oslo"}}],
                    "usage": {"input_tokens": 10, "output_tokens": 5}}
        return {"id": "msg_1", "model": "claude-test",
                "stop_reason": "max_tokens" if scenario == "maxtokens" else "end_turn",
                "content": [{"type": "thinking", "thinking": "hmm", "signature": "s"}, {"type": "text", "text": "Hello"}],
                "usage": {"input_tokens": 10, "output_tokens": 5, "cache_read_input_tokens": 3}}
    if api == "openai":
        message = {"role": "assistant", "content": "Hello"}
        finish = "length" if scenario == "maxtokens" else "stop"
        if scenario == "tools":
            message = {"role": "assistant", "content": None, "tool_calls": [
                {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": "{\"city\": \"Oslo\"}"}},
                {"id": "call_2", "type": "function", "function": {"name": "get_time"}}]}
            finish = "tool_calls"
        return {"id": "chatcmpl-1", "model": "gpt-test", "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}
    reply = {"model": "llama-test", "message": {"role": "assistant", "content": "Hello"}, "done": True,
             "prompt_eval_count": 10, "eval_count": 5}
    if scenario == "maxtokens":
        reply["done_reason"] = "length"
    if scenario == "tools":
        reply["message"] = {"role": "assistant", "content": "", "tool_calls": [
            {"function": {"name": "get_weather", "arguments": {"unit": "c", "city": "Oslo"}}}]}
    return reply


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def write_chunk(self, data):
        data = data.encode() if isinstance(data, str) else data
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        raw = self.rfile.read(length)
        parts = self.path.strip("/").split("/", 1)
        scenario, rest = parts[0], "/" + (parts[1] if len(parts) > 1 else "")
        api = {"/v1/messages": "anthropic", "/v1/chat/completions": "openai", "/api/chat": "ollama"}.get(rest)
        with LOG_LOCK, open(LOG_PATH, "a") as log:
            log.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": raw.decode("utf-8", "replace")}) + "\n")
        if api is None:
            return self.plain(404, "no such api")
        if scenario.startswith("status"):
            status = int(scenario[6:])
            return self.plain(status, "x" * 1_000_000 if status == 502 else f"error body {status}")
        try:
            body = json.loads(raw)
        except ValueError:
            return self.plain(400, "bad json")
        if not body.get("stream"):
            if scenario == "notjson":
                return self.plain(200, "this is not json")
            return self.plain(200, json.dumps(whole_reply(api, scenario)), "application/json")
        events = {"anthropic": anthropic_stream, "openai": openai_stream, "ollama": ollama_stream}[api](scenario)
        self.send_response(200)
        self.send_header("content-type", "application/x-ndjson" if api == "ollama" else "text/event-stream")
        if scenario == "unmarked":
            # Ends cleanly (connection close) after two events, without the end marker.
            self.send_header("connection", "close")
            self.end_headers()
            for e in events[:2]:
                self.wfile.write(e.encode())
                self.wfile.flush()
                time.sleep(PAUSE)
            self.close_connection = True
            return
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        if scenario == "flood":
            # Far more than a consumer that is not reading may hold: the
            # client must pause the transfer and resume it later.
            for i in range(2000):
                self.write_chunk(sse(None, openai_chunk({"content": "%05d" % i + "y" * 200})))
            self.write_chunk(sse(None, "[DONE]"))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        if scenario in ("cut", "servererror"):
            events = events[:2]
        if scenario == "servererror":
            # The service fails after the reply has begun and says so in the
            # stream, in its own format; an OpenAI-compatible server may still
            # send the end marker after it.
            events += {"anthropic": [sse("error", {"type": "error", "error": {
                           "type": "overloaded_error", "message": "Overloaded"}})],
                       "openai": [sse(None, {"error": {"message": "The server had an error", "type": "server_error",
                                                       "param": None, "code": None}}), sse(None, "[DONE]")],
                       "ollama": [ollama_line({"error": "model runner has unexpectedly stopped"})]}[api]
        if scenario == "badutf8":
            events = events[:2] + (["data: \xff\n\n"] if api != "ollama" else ["\xff\n"]) + events[2:]
        for e in events:
            data = e.encode("latin-1") if scenario == "badutf8" and "\xff" in e else e.encode()
            half = len(data) // 2
            self.write_chunk(data[:half])
            time.sleep(PAUSE)
            self.write_chunk(data[half:])
            time.sleep(PAUSE)
        if scenario in ("cut", "donecut"):
            # No final chunk: the transfer is cut (after the whole reply for
            # "donecut").
            self.close_connection = True
            return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def plain(self, status, text, content_type="text/plain"):
        data = text.encode()
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that hangs up early is part of the tests


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
