#!/usr/bin/python3
"""A small object store for the tests that is busy: it answers the first N uploads of each key with
503 SlowDown (with "Retry-After: 0"), as a store under load does, and takes the next one. Listings show an
empty bucket. It checks no signature: what it shows is how a client waits and asks again.

  busy_store_server.py --busy N
Prints "PORT <port>" once it listens on 127.0.0.1; ends when its standard input closes. GET /_log gives one
line "METHOD path status" per request so far.
"""
import argparse
import hashlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fixture_life import end_with_stdin

lock = threading.Lock()
log = []
refused = {}
BUSY = 0

SLOW_DOWN = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>SlowDown</Code>'
             b'<Message>Please reduce your request rate.</Message></Error>')


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        with lock:
            log.append("%s %s %d" % (self.command, self.path, status))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_log":
            with lock:
                text = "".join(line + "\n" for line in log).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)
            return
        self.answer(200, b'<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><IsTruncated>false'
                         b'</IsTruncated></ListBucketResult>', [("Content-Type", "application/xml")])

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            count = refused.get(self.path, 0)
            busy = count < BUSY
            if busy:
                refused[self.path] = count + 1
        if busy:
            self.answer(503, SLOW_DOWN, [("Retry-After", "0"), ("Content-Type", "application/xml")])
        else:
            self.answer(200, headers=[("ETag", '"%s"' % hashlib.md5(body).hexdigest())])


def main():
    global BUSY
    parser = argparse.ArgumentParser()
    parser.add_argument("--busy", type=int, default=2, help="503 SlowDown for the first N uploads of each key")
    BUSY = parser.parse_args().busy
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    end_with_stdin()
    server.serve_forever()


if __name__ == "__main__":
    main()
