#!/usr/bin/python3
"""Scripted account and address-echo server for the tests (http.server).

Answers every POST (and GET) from a script: a JSON object whose "routes" maps
a path to a list of answers; the n-th request of a path takes the n-th
answer, the last one repeating. An answer is one of
  {"status": 200, "body": "..."}          a normal answer
  {"raw": "..."}                          these bytes exactly, then close
  {"chunks": ["...", "..."], "gap": 0.3}  bytes in pieces with a pause
  {"close": true}                         close without answering
With "secret" set, every request carrying "nonce" and "proof" is checked:
the proof must be HMAC-SHA-256 keyed with the hex SHA-256 of the secret over
the nonce, and a wrong one is answered 401. Each request is logged to --log
as one JSON line: method, path, body, proof_ok (when checked).
Prints "PORT n" once listening (--port 0 picks a free one); --cert/--key
serve HTTPS.
"""
import argparse
import hashlib
import hmac
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--script", required=True)
ap.add_argument("--log", required=True)
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--port", type=int, default=0)
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()

with open(args.script) as f:
    SCRIPT = json.load(f)
ROUTES = SCRIPT.get("routes", {})
SECRET = SCRIPT.get("secret")
counts = {}
lock = threading.Lock()


def log(entry):
    with lock, open(args.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def proof_ok(fields):
    key = hashlib.sha256(SECRET.encode()).hexdigest().encode()
    want = hmac.new(key, fields["nonce"].encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(want, fields["proof"])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        entry = {"method": self.command, "path": self.path, "body": body,
                 "host": self.headers.get("Host", "")}
        forced = None
        if SECRET is not None:
            try:
                fields = json.loads(body)
            except ValueError:
                fields = {}
            if isinstance(fields, dict) and "proof" in fields:
                entry["proof_ok"] = proof_ok(fields)
                if not entry["proof_ok"]:
                    forced = {"status": 401, "body": "{}"}
        log(entry)
        with lock:
            i = counts.get(self.path, 0)
            counts[self.path] = i + 1
        plan = ROUTES.get(self.path, [{"status": 404, "body": "{}"}])
        a = forced or plan[min(i, len(plan) - 1)]
        self.close_connection = True
        if a.get("close"):
            return
        if "raw" in a:
            self.wfile.write(a["raw"].encode())
            return
        if "chunks" in a:
            for k, c in enumerate(a["chunks"]):
                if k:
                    time.sleep(a.get("gap", 0.3))
                self.wfile.write(c.encode())
                self.wfile.flush()
            return
        data = a.get("body", "").encode()
        self.send_response(a["status"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    do_POST = answer
    do_GET = answer


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server((args.host, args.port), Handler)
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("PORT %d" % srv.server_address[1], flush=True)
srv.serve_forever()
