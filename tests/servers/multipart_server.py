#!/usr/bin/python3
"""A small HTTP server for request-body tests (standard library only).

Any POST or PUT is answered 200 with a JSON report of what arrived:

  {"length": <bytes received>, "declared": <Content-Length>, "content_type": "<media type>",
   "boundary": "<boundary or empty>", "errors": ["..."],
   "parts": [{"headers": [["name", "value"], ...], "name": "<hex>", "filename": "<hex or null>",
              "content_type": "...", "data": "<hex>"}],          (multipart/form-data)
   "fields": [["<name hex>", "<value hex>"], ...]}                (application/x-www-form-urlencoded)

Names, file names and data are hex of the exact bytes, so a test compares them byte for byte.
"errors" lists every way the body strays from the multipart grammar (missing opening
delimiter, bytes after the closing one, a part without a blank line, a header line that is not
"name: value"). The body is spooled to a temporary file, so large bodies do not fill memory.

With "?lines" in the target the same report comes as text, one item per line (every text in hex,
"-" for none), which a test reads without a JSON parser:

  length <n> / declared <n> / content_type <hex> / error <hex>
  part <name hex> <filename hex or -> <content type hex> <data hex>
  field <name hex> <value hex>

With "?discard" the body is only counted ("length <n>" and "declared <n>"), for benchmarks that
send gigabytes.

Prints the port on the first line of stdout; stops when stdin closes.
"""

import json
import re
import sys
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 1 << 16


def media_type_and_params(value):
    pieces = value.split(";")
    params = {}
    for piece in pieces[1:]:
        if "=" in piece:
            key, _, val = piece.strip().partition("=")
            params[key.strip().lower()] = val.strip().strip('"')
    return pieces[0].strip().lower(), params


def disposition_params(value):
    """The quoted or bare parameters of a Content-Disposition value, as raw bytes."""
    params = {}
    for match in re.finditer(rb';\s*([A-Za-z0-9_*-]+)\s*=\s*(?:"([^"]*)"|([^;\s]*))', value):
        params[match.group(1).lower().decode()] = match.group(2) if match.group(2) is not None else match.group(3)
    return params


def parse_multipart(body, boundary, errors):
    delimiter = b"--" + boundary
    parts = []
    if not body.startswith(delimiter + b"\r\n"):
        errors.append("body does not open with the delimiter line")
        return parts
    closing = b"\r\n" + delimiter + b"--\r\n"
    if not body.endswith(closing):
        errors.append("body does not end with the closing delimiter line")
        end = len(body)
    else:
        end = len(body) - len(closing)
    inner = body[len(delimiter) + 2:end]
    for raw in inner.split(b"\r\n" + delimiter + b"\r\n"):
        head, sep, data = raw.partition(b"\r\n\r\n")
        if not sep:
            errors.append("part without a blank line after its header")
            continue
        headers = []
        for line in head.split(b"\r\n"):
            name, colon, value = line.partition(b":")
            if not colon or not name or name.strip() != name:
                errors.append("malformed part header line: %r" % line)
                continue
            headers.append([name.decode("latin-1"), value.strip().decode("latin-1")])
        disposition = next((v for n, v in headers if n.lower() == "content-disposition"), "")
        params = disposition_params(disposition.encode("latin-1"))
        part_type = next((v for n, v in headers if n.lower() == "content-type"), "")
        parts.append({
            "headers": headers,
            "name": params.get("name", b"").hex(),
            "filename": params["filename"].hex() if "filename" in params else None,
            "content_type": part_type,
            "data": data.hex(),
        })
    return parts


def as_lines_report(result):
    def hexed(text):
        return text.encode("latin-1").hex() or "-"
    lines = ["length %d" % result["length"], "declared %d" % result["declared"],
             "content_type " + hexed(result["content_type"])]
    lines += ["error " + hexed(e) for e in result["errors"]]
    for part in result.get("parts", []):
        lines.append("part %s %s %s %s" % (part["name"] or "-", part["filename"] or "-",
                                           hexed(part["content_type"]), part["data"] or "-"))
    for name, value in result.get("fields", []):
        lines.append("field %s %s" % (name or "-", value or "-"))
    return "\n".join(lines) + "\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        declared = int(self.headers.get("Content-Length", "0") or 0)
        spool = tempfile.SpooledTemporaryFile(max_size=16 << 20)
        left = declared
        while left > 0:
            chunk = self.rfile.read(min(CHUNK, left))
            if not chunk:
                break
            spool.write(chunk)
            left -= len(chunk)
        return declared, spool

    def discard(self):
        declared = int(self.headers.get("Content-Length", "0") or 0)
        left = declared
        while left > 0:
            chunk = self.rfile.read(min(CHUNK, left))
            if not chunk:
                break
            left -= len(chunk)
        answer = ("length %d\ndeclared %d\n" % (declared - left, declared)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def report(self):
        if "discard" in urllib.parse.urlsplit(self.path).query.split("&"):
            return self.discard()
        declared, spool = self.read_body()
        length = spool.tell()
        media, params = media_type_and_params(self.headers.get("Content-Type", ""))
        result = {"length": length, "declared": declared, "content_type": media,
                  "boundary": params.get("boundary", ""), "errors": []}
        if length <= (64 << 20):
            spool.seek(0)
            body = spool.read()
            if media == "multipart/form-data":
                result["parts"] = parse_multipart(body, params.get("boundary", "").encode("latin-1"),
                                                  result["errors"])
            elif media == "application/x-www-form-urlencoded":
                pairs = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True,
                                               encoding="latin-1")
                result["fields"] = [[k.encode("latin-1").hex(), v.encode("latin-1").hex()] for k, v in pairs]
        spool.close()
        as_lines = "lines" in urllib.parse.urlsplit(self.path).query.split("&")
        answer = (as_lines_report(result) if as_lines else json.dumps(result)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain" if as_lines else "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_POST = report
    do_PUT = report


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)

    def wait_for_stdin():
        sys.stdin.read()
        server.shutdown()

    threading.Thread(target=wait_for_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
