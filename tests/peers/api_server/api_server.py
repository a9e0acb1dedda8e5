#!/usr/bin/python3
"""Test API server: scripted HTTP or HTTPS answers on 127.0.0.1, every request recorded.

Usage: api_server.py --script SCRIPT.json --log LOG.jsonl [--cert C --key K]
Prints "PORT <n>" once it listens. SCRIPT is read afresh for every connection and request:
  {"connection": "normal" | "reset" | "reset_in_tls" | "silent",
   "routes": {"/path": ANSWER or [ANSWER, ...]},     a list is answered in turn, the last repeats
   "default": ANSWER}                                 paths without a route (absent: 404)
ANSWER: {"status": 200, "reason": "OK", "body": "text" | "body_b64": "...",
         "headers": [["Name", "value"], ...],
         "gzip": true          body sent gzip-compressed with Content-Encoding: gzip
         "bad_gzip": true      Content-Encoding: gzip over bytes that are not gzip
         "silence": true       read the request, never answer
         "stall_after": N      send the head and N body bytes, then nothing more
         "delay": S}           wait S seconds before answering
Connection modes: "reset" ends each accepted connection with a TCP reset before reading;
"reset_in_tls" reads the first bytes (the TLS ClientHello) and then resets; "silent" accepts
and never reads or answers.
LOG gets one JSON object per request: method, path, headers ([[name, value], ...]), body_b64.

answer_request() is the same handler for callers that carry requests some other way (the
rendezvous peer's HTTP relay imports this module).
"""
import argparse
import base64
import gzip
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_lock = threading.Lock()
_served = {}  # path -> number of answers given so far


def load_script(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(log_path, method, path, headers, body):
    entry = {
        "method": method,
        "path": path,
        "headers": [[k, v] for k, v in headers],
        "body_b64": base64.b64encode(body).decode(),
    }
    with _lock, open(log_path, "a") as log:
        log.write(json.dumps(entry) + "\n")


def pick_answer(script, path):
    route_path = path.split("?", 1)[0]
    routes = script.get("routes", {})
    answer = routes.get(path, routes.get(route_path))
    if answer is None:
        return script.get("default", {"status": 404, "body": ""})
    if isinstance(answer, list):
        with _lock:
            n = _served.get(route_path, 0)
            _served[route_path] = n + 1
        return answer[min(n, len(answer) - 1)] if answer else {"status": 404}
    return answer


def answer_body(answer):
    if "body_b64" in answer:
        return base64.b64decode(answer["body_b64"])
    return answer.get("body", "").encode()


def answer_request(script_path, log_path, method, path, headers, body):
    """Records the request and returns (status, headers, body bytes) for it."""
    record(log_path, method, path, headers, body)
    answer = pick_answer(load_script(script_path), path)
    return (int(answer.get("status", 200)), [tuple(h) for h in answer.get("headers", [])],
            answer_body(answer))


def wait_for_close(sock, seconds=60):
    """Holds a connection open without answering until the client gives up."""
    end = time.monotonic() + seconds
    try:
        sock.setblocking(False)
        while time.monotonic() < end:
            r, _, _ = select.select([sock], [], [], 0.2)
            if r:
                try:
                    if not sock.recv(65536):
                        return
                except ssl.SSLWantReadError:
                    continue
                except BlockingIOError:
                    continue
    except (OSError, ValueError):
        return


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def setup(self):
            # Without it every answer waits for the client's delayed ACK.
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            mode = load_script(args.script).get("connection", "normal")
            self.skip = mode != "normal"
            if mode == "reset":
                reset(self.request)
            elif mode == "reset_in_tls":
                try:
                    self.request.recv(4096)
                finally:
                    reset(self.request)
            elif mode == "silent":
                wait_for_close(self.request)
            elif context is not None:
                try:
                    self.request = context.wrap_socket(self.request, server_side=True)
                except (ssl.SSLError, OSError):
                    self.skip = True
            if self.skip:
                self.rfile = self.wfile = None
                return
            super().setup()

        def handle(self):
            if not self.skip:
                super().handle()

        def finish(self):
            if self.skip:
                return
            try:
                super().finish()
            except OSError:
                pass
            if context is not None:
                self.request.close()

        def answer(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length) if length > 0 else b""
            record(args.log, self.command, self.path, self.headers.items(), body)
            answer = pick_answer(load_script(args.script), self.path)
            if answer.get("delay"):
                time.sleep(float(answer["delay"]))
            if answer.get("silence"):
                wait_for_close(self.connection)
                self.close_connection = True
                return
            payload = answer_body(answer)
            headers = [tuple(h) for h in answer.get("headers", [])]
            if answer.get("gzip"):
                payload = gzip.compress(payload)
                headers.append(("Content-Encoding", "gzip"))
            elif answer.get("bad_gzip"):
                headers.append(("Content-Encoding", "gzip"))
            status = int(answer.get("status", 200))
            self.send_response_only(status, answer.get("reason"))
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if self.command == "HEAD":
                return
            if "stall_after" in answer:
                self.wfile.write(payload[: int(answer["stall_after"])])
                self.wfile.flush()
                wait_for_close(self.connection)
                self.close_connection = True
                return
            self.wfile.write(payload)

        do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = answer

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
