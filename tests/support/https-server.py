#!/usr/bin/env python3
"""A loopback HTTPS server for the tests of the update road.

Usage: https-server.py CERT KEY ROOT [LIFETIME_SECONDS]

Listens on 127.0.0.1 on a free port, prints the port on one line, and serves:
  /bytes/N          N bytes with a Content-Length
  /bytes/N?unsized  N bytes without one (the end of the body is the end of the connection)
  /status/N         an empty answer with HTTP status N
  /redirect?to=URL  302 to URL
  /stall            announces 100 bytes and sends none
  /trickle/N?every=MS  announces N bytes and sends one every MS milliseconds
  /files/NAME       the file NAME under ROOT (404 when missing)
It ends by itself after LIFETIME_SECONDS (default 300), so a test that dies leaves nothing behind.
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0: a body without a length ends with the connection.
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", sized=True, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if sized:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        path = parts.path
        if path.startswith("/bytes/"):
            size = int(path[len("/bytes/"):])
            self.answer(200, b"x" * size, sized="unsized" not in query)
        elif path.startswith("/status/"):
            self.answer(int(path[len("/status/"):]), b"status page")
        elif path == "/redirect":
            self.answer(302, headers=[("Location", query["to"][0])])
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
        elif path.startswith("/trickle/"):
            size = int(path[len("/trickle/"):])
            every = float(query.get("every", ["100"])[0]) / 1000.0
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            try:
                for _ in range(size):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(every)
            except OSError:
                pass  # the client gave up
        elif path == "/echo-agent":
            self.answer(200, self.headers.get("User-Agent", "").encode())
        elif path.startswith("/files/"):
            name = path[len("/files/"):]
            full = os.path.join(sys.argv[3], name)
            if "/" in name or not os.path.isfile(full):
                self.answer(404, b"missing")
            else:
                with open(full, "rb") as f:
                    self.answer(200, f.read())
        else:
            self.answer(404, b"unknown")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    lifetime = float(sys.argv[4]) if len(sys.argv) > 4 else 300.0
    timer = threading.Timer(lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
