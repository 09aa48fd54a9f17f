#!/usr/bin/python3
"""A fake Bedrock Runtime service for the tests, on 127.0.0.1.

It recomputes the SigV4 signature of every request from its own copy of
the test secret (written independently of the client's signer) and
answers 403 InvalidSignatureException when it differs.  The model id in
the path picks the scenario.  Each request is appended as one JSON line
(path, headers, body, signature verdict) to the log file named on the
command line; the port is printed on the first line of standard output.
"""
import hashlib
import hmac
import json
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_PATH = sys.argv[1]
SECRET = "test-secret-key"
LOG_LOCK = threading.Lock()


def frame(headers, payload):
    h = b""
    for name, value in headers:
        v = value.encode()
        h += bytes([len(name)]) + name.encode() + b"\x07" + struct.pack(">H", len(v)) + v
    total = 12 + len(h) + len(payload) + 4
    prelude = struct.pack(">II", total, len(h))
    prelude += struct.pack(">I", zlib.crc32(prelude))
    body = prelude + h + payload
    return body + struct.pack(">I", zlib.crc32(body))


def event(name, data):
    return frame([(":message-type", "event"), (":event-type", name), (":content-type", "application/json")],
                 json.dumps(data).encode())


def exception(name, message):
    return frame([(":message-type", "exception"), (":exception-type", name)],
                 json.dumps({"message": message}).encode())


def signature_ok(handler, body):
    auth = handler.headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return False
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    access, date, region, service, _ = parts["Credential"].split("/")
    signed = parts["SignedHeaders"].split(";")
    canonical_headers = "".join(f"{n}:{handler.headers.get(n, '').strip()}\n" for n in signed)
    # Services other than S3 sign each path segment encoded twice.
    uri = "/".join(urllib.parse.quote(seg, safe="-_.~") for seg in handler.path.split("/"))
    canonical = "\n".join(["POST", uri, "", canonical_headers, ";".join(signed),
                           hashlib.sha256(body).hexdigest()])
    scope = f"{date}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", handler.headers["x-amz-date"], scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + SECRET).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(expected, parts["Signature"]) and service == "bedrock"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("content-type", "application/json")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, name, message, in_header=True):
        headers = [("x-amzn-errortype", name + ":http://internal.amazon.com/coral/com.amazon.bedrock/")] if in_header else []
        body = {"message": message} if message is not None else {}
        if not in_header:
            body["__type"] = "com.amazonaws.bedrock#" + name
        self.reply(status, json.dumps(body).encode(), headers)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        ok = signature_ok(self, body)
        segments = self.path.split("/")  # "", "model", id, op
        model = urllib.parse.unquote(segments[2]) if len(segments) > 3 else ""
        op = segments[3] if len(segments) > 3 else ""
        with LOG_LOCK, open(LOG_PATH, "a") as log:
            log.write(json.dumps({"path": self.path, "model": model, "op": op, "signature_ok": ok,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": json.loads(body or b"null")}) + "\n")
        if not ok:
            return self.error(403, "InvalidSignatureException", "signature mismatch")
        scenario = model.split(":")[-1]
        if scenario == "throttle":
            return self.error(429, "ThrottlingException", "slow down")
        if scenario == "notready":
            return self.error(429 if False else 503, "ModelNotReadyException", "warming up", in_header=False)
        if scenario == "missing":
            return self.error(404, "ResourceNotFoundException", None)
        if scenario == "denied":
            return self.error(403, "AccessDeniedException", None)
        if op == "converse":
            return self.reply(200, json.dumps({
                "output": {"message": {"role": "assistant", "content": [
                    {"reasoningContent": {"reasoningText": {"text": "r", "signature": "sig"}}},
                    {"text": "t"},
                    {"toolUse": {"toolUseId": "tu1", "name": "look", "input": {"b": 1, "a": [True, None]}}}]}},
                "stopReason": "stop_sequence",
                "usage": {"inputTokens": 7, "outputTokens": -2, "totalTokens": 99}}).encode())
        frames = [event("messageStart", {"role": "assistant"}),
                  event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "Hel"}}),
                  event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "lo"}}),
                  event("contentBlockStop", {"contentBlockIndex": 0})]
        if scenario == "tools":
            frames += [event("contentBlockStart", {"contentBlockIndex": 1, "start": {"toolUse": {"toolUseId": "tu1", "name": "look"}}}),
                       event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": "{\"a\":"}}}),
                       event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": "1}"}}}),
                       event("contentBlockStop", {"contentBlockIndex": 1})]
        if scenario == "exception":
            frames.append(exception("modelStreamErrorException", "the model broke"))
        elif scenario != "nostop":
            frames += [event("messageStop", {"stopReason": "tool_use" if scenario == "tools" else "end_turn"}),
                       event("metadata", {"usage": {"inputTokens": 3, "outputTokens": 2, "totalTokens": 5},
                                          "metrics": {"latencyMs": 1}})]
        data = b"".join(frames)
        if scenario == "cut":
            data = data[:len(data) - 7]
        self.send_response(200)
        self.send_header("content-type", "application/vnd.amazon.eventstream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        # Every frame travels split in two network writes.
        for i in range(0, len(data), 23):
            piece = data[i:i + 23]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
            time.sleep(0.001)
        if scenario == "cut":
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(b"0\r\n\r\n")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # the test closes our stdin to stop us
    server.shutdown()


if __name__ == "__main__":
    main()
