#!/usr/bin/python3
"""A fake agent platform for the tests: knowledge stores, their documents
and the token refresh, on 127.0.0.1.

The first path segment names a scenario; each scenario has its own state,
set by POST /<scenario>/_setup with a JSON object:
  access     the access token every call must carry (absent: none needed)
  refresh    {refresh token: new access token} the refresh accepts
  stores     [{"id", "name"}]
  documents  {store id: [document objects, "contentPreview" included]}
  delay      {operation: seconds} before answering
  answer     {operation: [status, body text]} in place of the real answer
  refuse     [document names whose ingest fails with 500]
  stale      true: a refreshed token is refused all the same
Operations: list_stores, create_store, search, ingest, list_documents,
detail, delete, refresh.  Each request is appended as one JSON line to the
log file named on the command line.  The port is printed on the first line
of standard output; the server stops when standard input closes.
"""
import json
import re
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_PATH = sys.argv[1]
LOCK = threading.Lock()
STATES = {}
CLOCK = [0]


def now_text():
    CLOCK[0] += 1
    return "2026-01-01T00:00:%02d.%06dZ" % (CLOCK[0] // 1000000 % 60, CLOCK[0] % 1000000)


ROUTES = [
    ("GET", re.compile(r"^/api/knowledge/stores$"), "list_stores"),
    ("POST", re.compile(r"^/api/knowledge/stores$"), "create_store"),
    ("POST", re.compile(r"^/api/knowledge/stores/search$"), "search"),
    ("POST", re.compile(r"^/api/knowledge/stores/([^/]+)/ingest/text$"), "ingest"),
    ("GET", re.compile(r"^/api/knowledge/stores/([^/]+)/documents$"), "list_documents"),
    ("GET", re.compile(r"^/api/knowledge/stores/([^/]+)/documents/([^/]+)/detail$"), "detail"),
    ("DELETE", re.compile(r"^/api/knowledge/stores/([^/]+)/documents/([^/]+)$"), "delete"),
    ("POST", re.compile(r"^/api/auth/refresh$"), "refresh"),
]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        parts = self.path.split("/", 2)
        scenario = parts[1] if len(parts) > 1 else ""
        path = "/" + (parts[2] if len(parts) > 2 else "")
        if path == "/_setup":
            with LOCK:
                STATES[scenario] = json.loads(body) or {}
            return self.reply(200, "{}")
        op, args = None, ()
        for m, pattern, name in ROUTES:
            found = pattern.match(path)
            if m == method and found:
                op, args = name, found.groups()
                break
        with LOCK:
            with open(LOG_PATH, "a") as log:
                log.write(json.dumps({"scenario": scenario, "method": method, "path": path, "op": op,
                                      "authorization": self.headers.get("authorization"),
                                      "content_type": self.headers.get("content-type"),
                                      "body": body}) + "\n")
            state = STATES.setdefault(scenario, {})
        if op is None:
            return self.reply(404, "no such route")
        delay = state.get("delay", {}).get(op)
        if delay:
            time.sleep(delay)
        if op != "refresh" and state.get("access") is not None:
            if self.headers.get("authorization") != "Bearer " + state["access"]:
                return self.reply(401, "token expired")
        canned = state.get("answer", {}).get(op)
        if canned:
            return self.reply(canned[0], canned[1])
        with LOCK:
            return getattr(self, "op_" + op)(state, body, *args)

    def op_refresh(self, state, body):
        given = json.loads(body).get("refreshToken")
        new = state.get("refresh", {}).get(given)
        if new is None:
            return self.reply(401, "bad refresh token")
        if not state.get("stale"):
            state["access"] = new
        return self.reply(200, json.dumps({"accessToken": new, "refreshToken": given + "+", "expiresIn": 3600,
                                           "user": {"id": "u1"}}))

    def op_list_stores(self, state, body):
        return self.reply(200, json.dumps(state.get("stores", [])))

    def op_create_store(self, state, body):
        store = {"id": str(uuid.uuid4()), "name": json.loads(body)["name"]}
        state.setdefault("stores", []).append(store)
        return self.reply(200, json.dumps(store))

    def op_search(self, state, body):
        return self.reply(200, json.dumps({"hits": [], "storesSearched": [], "executionTimeMs": 1}))

    def op_ingest(self, state, body, store):
        request = json.loads(body)
        name = request.get("name", "")
        if name in state.get("refuse", []):
            return self.reply(500, "could not take it")
        doc = {"id": str(uuid.uuid4()), "filename": name, "status": "COMPLETED", "createdAt": now_text(),
               "contentPreview": request["text"]}
        state.setdefault("documents", {}).setdefault(store, []).append(doc)
        return self.reply(200, json.dumps({k: v for k, v in doc.items() if k != "contentPreview"}))

    def op_list_documents(self, state, body, store):
        docs = state.get("documents", {}).get(store, [])
        return self.reply(200, json.dumps([{k: v for k, v in d.items() if k != "contentPreview"} for d in docs]))

    def op_detail(self, state, body, store, doc_id):
        for doc in state.get("documents", {}).get(store, []):
            if doc["id"] == doc_id:
                return self.reply(200, json.dumps(doc))
        return self.reply(404, "no such document")

    def op_delete(self, state, body, store, doc_id):
        docs = state.get("documents", {}).get(store, [])
        for i, doc in enumerate(docs):
            if doc["id"] == doc_id:
                del docs[i]
                self.send_response(204)
                self.send_header("content-length", "0")
                self.end_headers()
                return
        return self.reply(404, "no such document")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up at its time-out closed the connection.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
