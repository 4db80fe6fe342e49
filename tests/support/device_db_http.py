#!/usr/bin/env python3
"""A loopback stand-in for the device-database web service, for tests.

usage: device_db_http.py ROUTES.json LOG.jsonl [CERT.pem KEY.pem]

With a certificate and key it serves HTTPS. ROUTES maps a request target
(path and query, exactly as sent) to {"status": int, "body": str} (with
"location": str for a redirect) or {"stall": true}. Every request is appended to
LOG as one JSON line with its target and headers. Requests without
"Api-Version: 2.2" or whose User-Agent does not start with "QuarnKit v" are
answered 400. Prints the port it listens on, then serves until killed (at
most two minutes).
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

routes = json.load(open(sys.argv[1]))
log_path = sys.argv[2]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, location=None):
        data = body.encode()
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with lock, open(log_path, "a") as log:
            log.write(json.dumps({"target": self.path, "headers": dict(self.headers.items())}) + "\n")
        if self.headers.get("Api-Version") != "2.2" or not self.headers.get("User-Agent", "").startswith("QuarnKit v"):
            return self.answer(400, json.dumps({"message": "missing Api-Version or User-Agent"}))
        route = routes.get(self.path)
        if route is None:
            return self.answer(404, json.dumps({"message": "no route for " + self.path}))
        if route.get("stall"):
            time.sleep(60)
            return
        self.answer(route["status"], route["body"], route.get("location"))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Timer(120, lambda: server.shutdown()).start()
print(server.server_address[1], flush=True)
server.serve_forever()
