#!/usr/bin/python3
"""HTTPS test server for download tests: serves files and scripted answers on 127.0.0.1.

Usage: https_file_server.py --cert C --key K --routes ROUTES.json --log LOG [--port N]
Listens on port N (default: one the system picks) and prints "PORT <n>" once it does. Each request appends "<METHOD> <Host> <path>" to LOG.
ROUTES maps a request path to an answer:
  {"status": 200, "file": "/abs/path"}            body from a file (absent: empty body)
  {"status": 302, "location": "https://..."}      a redirect
  {"status": 200, "file": "...", "pause_after": N, "pause_seconds": S}
                                                  sends N body bytes, then waits S seconds
Paths without a route get 404.
"""
import argparse
import json
import os
import shutil
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def answer(self, with_body):
            with log_lock, open(args.log, "a") as log:
                log.write("%s %s %s\n" % (self.command, self.headers.get("Host", ""), self.path))
            with open(args.routes) as f:
                routes = json.load(f)
            route = routes.get(self.path, {"status": 404})
            status = int(route.get("status", 200))
            path = route.get("file")
            size = os.path.getsize(path) if path else 0
            self.send_response_only(status)
            self.send_header("Content-Length", str(size))
            if "location" in route:
                self.send_header("Location", route["location"])
            self.end_headers()
            if not with_body or not path:
                return
            pause_after = route.get("pause_after")
            with open(path, "rb") as body:
                if pause_after is None:
                    shutil.copyfileobj(body, self.wfile, 1 << 20)
                    return
                self.wfile.write(body.read(int(pause_after)))
                self.wfile.flush()
                time.sleep(float(route.get("pause_seconds", 5)))
                shutil.copyfileobj(body, self.wfile, 1 << 20)

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except (BrokenPipeError, ConnectionResetError):
        pass


if __name__ == "__main__":
    sys.exit(main())
