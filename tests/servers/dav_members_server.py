#!/usr/bin/python3
"""A small WebDAV server for the tests whose folders hold members it will not describe: a PROPFIND lists
them with a 403 propstat, or by an href outside the listed folder. Everything else behaves as a plain
WebDAV server: PUT, MKCOL, DELETE (of a collection with all it holds), MOVE, PROPFIND with Depth 1, the
listing showing dot names.

Prints "PORT <port>" once it listens on 127.0.0.1; ends when its standard input closes. GET /_log gives one
line "METHOD path" per request so far.

The tree at start:
  /site/keep/old.txt        a file
  /site/keep/denied.txt     listed with 403 for every property
  /site/keep/far            listed by the href /elsewhere/far.txt
"""
import email.utils
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fixture_life import end_with_stdin

lock = threading.Lock()
log = []
# path -> "dir", "file", "denied" or "elsewhere"; a folder's path ends in "/".
tree = {
    "/site/": "dir",
    "/site/keep/": "dir",
    "/site/keep/old.txt": "file",
    "/site/keep/denied.txt": "denied",
    "/site/keep/far": "elsewhere",
}
times = {}


def children(folder):
    for path in sorted(tree):
        rest = path[len(folder):]
        if path.startswith(folder) and rest and "/" not in rest.rstrip("/"):
            yield path


def response(path, kind):
    quoted = urllib.parse.quote(path)
    if kind == "denied":
        return ("<D:response><D:href>%s</D:href><D:propstat><D:prop><D:getcontentlength/></D:prop>"
                "<D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat></D:response>" % quoted)
    if kind == "elsewhere":
        quoted = "/elsewhere/" + urllib.parse.quote(path.rsplit("/", 1)[1]) + ".txt"
    props = "<D:resourcetype><D:collection/></D:resourcetype>" if kind == "dir" else (
        "<D:resourcetype/><D:getcontentlength>1</D:getcontentlength>")
    modified = email.utils.formatdate(times.get(path, 1700000000), usegmt=True)
    return ("<D:response><D:href>%s</D:href><D:propstat><D:prop>%s<D:getlastmodified>%s</D:getlastmodified>"
            "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>" % (quoted, props, modified))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", content_type="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def path_of(self):
        return urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        path = self.path_of()
        if path == "/_log":
            with lock:
                self.answer(200, "".join(line + "\n" for line in log).encode())
            return
        with lock:
            log.append("%s %s" % (self.command, path))
            handler = getattr(self, "dav_" + self.command, None)
            if handler:
                handler(path)
            else:
                self.answer(405)

    def dav_PROPFIND(self, path):
        folder = path if path.endswith("/") else path + "/"
        if tree.get(folder) != "dir":
            self.answer(404)
            return
        body = '<?xml version="1.0" encoding="utf-8"?>\n<D:multistatus xmlns:D="DAV:">'
        body += response(folder, "dir") + "".join(response(p, tree[p]) for p in children(folder))
        self.answer(207, (body + "</D:multistatus>\n").encode(), "application/xml; charset=utf-8")

    def dav_PUT(self, path):
        parent = path.rsplit("/", 1)[0] + "/"
        if tree.get(parent) != "dir":
            self.answer(409)
            return
        tree[path] = "file"
        times[path] = time.time()
        self.answer(201)

    def dav_MKCOL(self, path):
        folder = path if path.endswith("/") else path + "/"
        if folder in tree:
            self.answer(405)
            return
        tree[folder] = "dir"
        self.answer(201)

    def dav_DELETE(self, path):
        gone = [p for p in tree if p == path or p.startswith(path.rstrip("/") + "/")]
        if not gone:
            self.answer(404)
            return
        for p in gone:
            del tree[p]
        self.answer(204)

    def dav_MOVE(self, path):
        target = urllib.parse.unquote(urllib.parse.urlsplit(self.headers.get("Destination", "")).path)
        if path not in tree:
            self.answer(404)
            return
        tree[target] = tree.pop(path)
        times[target] = time.time()
        self.answer(201)

    def do_GET(self):
        self.handle_any()

    do_PUT = do_MKCOL = do_DELETE = do_MOVE = do_PROPFIND = do_GET


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    end_with_stdin()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
