#!/usr/bin/python3
"""HTTP test server for the engine's tests: the answers nginx cannot give.

Started by tests/servers/HttpServer.cpp; prints "PORT <n>" on stdout once it listens on 127.0.0.1 and serves
until stdin closes (the test process ended) or SIGTERM. Standard library only, one thread per connection.

Routes (the request target's path; a proxied request is matched on the path of its absolute URL), whatever the
method (GET, PUT, POST, HEAD, DELETE, OPTIONS, MKCOL, PROPFIND, MOVE):
  /echo...                      200, body = the request as received (request line, header lines, blank line, body)
  /auth/basic/<user>/<pass>...  Basic challenge (401) until the right account is given, then echo
  /auth/digest/<user>/<pass>... Digest challenge, MD5, qop="auth", checked as RFC 7616 says, then echo
  /auth/stale/<user>/<pass>...  the same, but each nonce serves two requests: then 401 with stale=true
                                A request with "Expect: 100-continue" below /auth/ is refused before its body
                                (logged with body length 0) when its account would be.
  /no100/<path>                 a request with "Expect" gets 417 (logged with body length 0); any other is served
                                as <path>
  /status/<code>...             answer <code> with its standard reason phrase
  /respond?status=&h=N: V&body= exactly the given status, header lines (repeat h) and body; Content-Length added
                                unless given; with &close=1 no length, the connection closed after the body
  /redirect?to=<url>            302 to <url>
  /stall...                     read the request, then never answer (until the server stops)
  /drop...                      200 with Content-Length 1000000, 1000 bytes of body, then the connection is cut
  /_log                         one line per earlier request: "<method> <target> <body length> <auth header or ->"
  /_log?clear=1                 empties the log
  /store/<knob>/...             a folder that keeps PUT bodies (in memory) and answers 201 with a short text; a GET
                                serves what was kept (200, Content-Type, Last-Modified) or 404. Knobs:
                                  full        keep the whole body
                                  half        keep only its first half (a copy cut short)
                                  refuse<C>   keep it, answer reads with status C and a body ("refuse403")
                                  refuse<C>e  ... with an empty body ("refuse405e"): an upload-only drop folder
                                  flaky       keep it, the first read of each path answers 500
                                  moved<C>    answer the PUT with status C (301, 302, 307, 308) and Location: the same
                                              path under /store/full/; "moved<C>away" points at localhost instead
                                  notmod      answer the PUT with 304 and no Location
  /count/...                    PUT: count the body's bytes without keeping them, answer 201; GET: 405
  /_counts                      one line per counted PUT: "<path> <declared Content-Length> <bytes counted>"
  /trickle/<kind>               never silent, a piece each 100 ms: "headers" a status line, then one byte of a
                                header line at a time, never its end; "lines" endless header lines; "continue"
                                endless "100 Continue" answers; "body" a 200 whose 60-byte body comes a byte at
                                a time (done after some 6 s)
Every answer carries "X-Connection-Id" (a serial number per TCP connection) so tests can see keep-alive reuse.

Options: --cert/--key serve TLS; --client-ca makes the server require a client certificate signed by that CA;
--proxy-auth user:pass makes absolute-URI requests (proxy requests) need Proxy-Authorization Basic first.
Proxy requests are not forwarded: they are answered here, with "X-Proxied: 1". CONNECT opens a tunnel to
a port on 127.0.0.1 (for HTTPS through the proxy), behind the same account.
"""
import argparse
import base64
import hashlib
import http
import http.server
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

stopping = threading.Event()
log_lock = threading.Lock()
request_log = []
conn_lock = threading.Lock()
conn_serial = [0]
nonces = {}         # Digest nonce -> requests it passed
store_lock = threading.Lock()
stored = {}        # /store/ path -> the body kept
store_reads = {}   # /store/ path -> GETs so far
store_puts = {}    # /store/ path -> PUTs so far
counts = []        # /count/ lines


def next_connection_id():
    with conn_lock:
        conn_serial[0] += 1
        return conn_serial[0]


def parse_auth_params(text):
    """Parses 'k=v, k="v"' lists of an Authorization header."""
    params = {}
    i = 0
    n = len(text)
    while i < n:
        while i < n and text[i] in ' ,':
            i += 1
        j = text.find('=', i)
        if j < 0:
            break
        key = text[i:j].strip().lower()
        i = j + 1
        if i < n and text[i] == '"':
            i += 1
            value = []
            while i < n and text[i] != '"':
                if text[i] == '\\' and i + 1 < n:
                    i += 1
                value.append(text[i])
                i += 1
            i += 1
            params[key] = ''.join(value)
        else:
            j = text.find(',', i)
            if j < 0:
                j = n
            params[key] = text[i:j].strip()
            i = j
    return params


def md5hex(text):
    return hashlib.md5(text.encode('latin-1')).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    disable_nagle_algorithm = True
    server_version = 'vxtest'
    timeout = 30

    def setup(self):
        super().setup()
        self.connection_id = next_connection_id()

    def log_message(self, fmt, *args):
        pass

    # -- request parsing -------------------------------------------------------------------------------
    def read_body(self):
        if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
            chunks = []
            while True:
                size_line = self.rfile.readline()
                if not size_line:
                    break
                size = int(size_line.split(b';')[0].strip() or b'0', 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b''.join(chunks)
        length = int(self.headers.get('Content-Length', '0') or '0')
        return self.rfile.read(length) if length > 0 else b''

    def raw_request(self, body):
        head = self.raw_requestline.decode('latin-1')
        for key, value in self.headers.raw_items():
            head += '%s: %s\r\n' % (key, value)
        return head.encode('latin-1') + b'\r\n' + body

    def target_path(self):
        target = self.path
        if target.startswith('http://') or target.startswith('https://'):
            target = urllib.parse.urlsplit(target).path or '/'
        path = urllib.parse.urlsplit(target).path
        return path[len('/no100'):] if path.startswith('/no100/') else path

    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)

    # -- answers ---------------------------------------------------------------------------------------
    def answer(self, code, body=b'', headers=(), reason=None):
        if reason is None:
            try:
                reason = http.HTTPStatus(code).phrase
            except ValueError:
                reason = 'Status %d' % code
        self.send_response_only(code, reason)
        self.send_header('X-Connection-Id', str(self.connection_id))
        has_length = False
        for key, value in headers:
            has_length = has_length or key.lower() == 'content-length'
            self.send_header(key, value)
        if not has_length:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)
        self.wfile.flush()

    def echo(self, body, extra=()):
        self.answer(200, self.raw_request(body), [('Content-Type', 'text/plain')] + list(extra))

    # -- checks ----------------------------------------------------------------------------------------
    def proxy_allowed(self):
        if not self.server.proxy_auth:
            return True
        expected = 'Basic ' + base64.b64encode(self.server.proxy_auth.encode()).decode()
        return self.headers.get('Proxy-Authorization', '') == expected

    def basic_allowed(self, user, password):
        expected = 'Basic ' + base64.b64encode(('%s:%s' % (user, password)).encode()).decode()
        return self.headers.get('Authorization', '') == expected

    def digest_allowed(self, user, password):
        value = self.headers.get('Authorization', '')
        if not value.lower().startswith('digest '):
            return False
        p = parse_auth_params(value[7:])
        needed = ('username', 'realm', 'nonce', 'uri', 'response', 'qop', 'nc', 'cnonce')
        if any(k not in p for k in needed):
            return False
        if p['username'] != user or p['realm'] != 'vx digest' or p['qop'] != 'auth':
            return False
        if p['nonce'] not in nonces or p.get('algorithm', 'MD5').upper() not in ('MD5', ''):
            return False
        # The uri must name this request's target.
        if p['uri'] != urllib.parse.urlsplit(self.path).path and p['uri'] != self.path:
            return False
        ha1 = md5hex('%s:%s:%s' % (user, p['realm'], password))
        ha2 = md5hex('%s:%s' % (self.command, p['uri']))
        expected = md5hex('%s:%s:%s:%s:%s:%s' % (ha1, p['nonce'], p['nc'], p['cnonce'], p['qop'], ha2))
        return p['response'] == expected

    def digest_challenge(self, stale=False):
        nonce = base64.b64encode(os.urandom(18)).decode()
        nonces[nonce] = 0
        return ('Digest realm="vx digest", qop="auth", algorithm=MD5, nonce="%s", opaque="vxopaque"%s'
                % (nonce, ', stale=true' if stale else ''))

    def auth_refusal(self):
        """The 401 challenge for a request below /auth/ whose account does not pass; None when it passes."""
        parts = self.target_path().split('/')
        if len(parts) < 5 or parts[1] != 'auth':
            return None
        kind, user, password = parts[2], parts[3], parts[4]
        if kind == 'basic':
            return None if self.basic_allowed(user, password) else 'Basic realm="vx basic"'
        if kind not in ('digest', 'stale'):
            return None
        value = self.headers.get('Authorization', '')
        nonce = parse_auth_params(value[7:]).get('nonce', '') if value.lower().startswith('digest ') else ''
        if not self.digest_allowed(user, password):
            return self.digest_challenge()
        with store_lock:
            nonces[nonce] += 1
            uses = nonces[nonce]
        return self.digest_challenge(stale=True) if kind == 'stale' and uses > 2 else None

    def handle_expect_100(self):
        if self.path.startswith('/no100/'):
            with log_lock:
                request_log.append('%s %s 0 %s' % (self.command, self.path, self.headers.get('Authorization', '-')))
            self.close_connection = True
            self.answer(417, b'no expectations here')
            return False
        # Checked before the body, as a server does that says "100 Continue" only to a request it takes.
        refusal = self.checked_refusal()
        if refusal is None:
            return super().handle_expect_100()
        with log_lock:
            request_log.append('%s %s 0 %s' % (self.command, self.path, self.headers.get('Authorization', '-')))
        self.close_connection = True
        self.answer(401, b'unauthorized', [('WWW-Authenticate', refusal)])
        return False

    def checked_refusal(self):
        """auth_refusal once per request: a second check would count a use of the nonce twice."""
        if getattr(self, 'checked_request', None) is not self.raw_requestline:
            self.checked_request = self.raw_requestline
            self.checked = self.auth_refusal()
        return self.checked

    # -- dispatch --------------------------------------------------------------------------------------
    def handle_any(self):
        if self.target_path().startswith('/count/') and self.command == 'PUT':
            self.count_body()
            return
        body = self.read_body()
        path = self.target_path()
        if path != '/_log':
            with log_lock:
                request_log.append('%s %s %d %s' % (self.command, self.path, len(body),
                                                    self.headers.get('Authorization', '-')))
        proxied = self.path.startswith('http://')
        extra = [('X-Proxied', '1')] if proxied else []
        if proxied and not self.proxy_allowed():
            self.answer(407, b'proxy authentication required',
                        [('Proxy-Authenticate', 'Basic realm="vx proxy"')])
            return
        parts = path.split('/')
        if path.startswith('/echo'):
            self.echo(body, extra)
        elif path.startswith('/auth/') and len(parts) >= 5 and parts[2] in ('basic', 'digest', 'stale'):
            challenge = self.checked_refusal()
            if challenge is None:
                self.echo(body, extra)
            else:
                self.answer(401, b'unauthorized', [('WWW-Authenticate', challenge)] + extra)
        elif path.startswith('/status/') and len(parts) >= 3 and parts[2].isdigit():
            code = int(parts[2])
            self.answer(code, ('status %d' % code).encode(), [('Content-Type', 'text/plain')] + extra)
        elif path == '/respond':
            self.respond(self.query())
        elif path == '/redirect':
            self.answer(302, b'', [('Location', self.query().get('to', ['/'])[0])])
        elif path.startswith('/stall'):
            stopping.wait(60)
            self.close_connection = True
        elif path.startswith('/drop'):
            self.send_response_only(200)
            self.send_header('Content-Length', '1000000')
            self.end_headers()
            self.wfile.write(b'x' * 1000)
            self.wfile.flush()
            # Let the client read what came, then end the connection long before the announced length.
            time.sleep(0.2)
            self.close_connection = True
        elif path.startswith('/trickle/') and len(parts) >= 3:
            self.trickle(parts[2])
        elif path.startswith('/store/') and len(parts) >= 4:
            self.store(parts[2], '/'.join(parts[3:]), body)
        elif path.startswith('/count/'):
            self.answer(405, b'', [('Allow', 'PUT')])
        elif path == '/_counts':
            with store_lock:
                text = ''.join(line + '\n' for line in counts)
            self.answer(200, text.encode('latin-1'), [('Content-Type', 'text/plain')])
        elif path == '/_log':
            if 'clear' in self.query():
                with log_lock:
                    request_log.clear()
            with log_lock:
                text = ''.join(line + '\n' for line in request_log)
            self.answer(200, text.encode('latin-1'), [('Content-Type', 'text/plain')])
        else:
            self.answer(404, b'not found', [('Content-Type', 'text/plain')] + extra)

    # -- /store/ and /count/: a folder that keeps uploads, and one that only counts them ------------------
    def store(self, knob, name, body):
        key = 'full' if knob.startswith('moved') else knob
        path = '/store/%s/%s' % (key, name)
        if self.command == 'PUT':
            self.store_put(knob, name, path, body)
            return
        with store_lock:
            data = stored.get(path)
            reads = store_reads.get(path, 0)
            store_reads[path] = reads + 1
        refused = knob.startswith('refuse') and knob[6:9].isdigit()
        if refused:
            text = b'' if knob.endswith('e') else b'reads are not allowed here'
            self.answer(int(knob[6:9]), text, [('Content-Type', 'text/plain')] if text else [])
        elif data is None:
            self.answer(404, b'not found', [('Content-Type', 'text/plain')])
        elif knob == 'flaky' and reads == 0:
            self.answer(500, b'try again', [('Content-Type', 'text/plain')])
        else:
            self.answer(200, data, [('Content-Type', 'application/octet-stream'),
                                    ('Last-Modified', self.date_time_string())])

    def store_put(self, knob, name, path, body):
        if knob.startswith('moved') and knob[5:8].isdigit():
            host = 'localhost' if knob.endswith('away') else '127.0.0.1'
            location = 'http://%s:%d/store/full/%s' % (host, self.server.server_address[1], name)
            self.answer(int(knob[5:8]), b'', [('Location', location)])
            return
        if knob == 'notmod':
            self.answer(304)
            return
        with store_lock:
            stored[path] = body[:len(body) // 2] if knob == 'half' else body
            puts = store_puts.get(path, 0) + 1
            store_puts[path] = puts
        self.answer(201, ('stored %d bytes, put %d' % (len(body), puts)).encode(), [('Content-Type', 'text/plain')])

    def count_body(self):
        declared = self.headers.get('Content-Length', '-')
        left = int(declared) if declared.isdigit() else 0
        counted = 0
        while left > 0:
            chunk = self.rfile.read1(min(left, 1 << 20))
            if not chunk:
                break
            counted += len(chunk)
            left -= len(chunk)
        with store_lock:
            counts.append('%s %s %d' % (self.target_path(), declared, counted))
        self.answer(201, b'')

    def trickle(self, kind):
        pieces = {
            'headers': (b'HTTP/1.1 200 OK\r\nX-Slow: ', lambda n: b'x', None),
            'lines': (b'HTTP/1.1 200 OK\r\n', lambda n: b'X-Line-%d: x\r\n' % n, None),
            'continue': (b'', lambda n: b'HTTP/1.1 100 Continue\r\n\r\n', None),
            'body': (b'HTTP/1.1 200 OK\r\nContent-Length: 60\r\nContent-Type: text/plain\r\n\r\n',
                     lambda n: b'x', 60),
        }
        if kind not in pieces:
            self.answer(404, b'no such trickle')
            return
        head, piece, count = pieces[kind]
        self.close_connection = True
        try:
            self.wfile.write(head)
            self.wfile.flush()
            n = 0
            while not stopping.is_set() and (count is None or n < count):
                time.sleep(0.1)
                self.wfile.write(piece(n))
                self.wfile.flush()
                n += 1
        except OSError:
            pass

    def respond(self, q):
        code = int(q.get('status', ['200'])[0])
        headers = []
        for line in q.get('h', []):
            key, _, value = line.partition(':')
            headers.append((key.strip(), value.strip()))
        body = q.get('body', [''])[0].encode('latin-1')
        if 'close' in q:
            # No length: the body ends where the connection does.
            self.send_response_only(code)
            for key, value in headers + [('Connection', 'close')]:
                self.send_header(key, value)
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        self.answer(code, body, headers)

    do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = do_OPTIONS = do_MKCOL = handle_any
    do_PROPFIND = do_MOVE = handle_any

    def do_CONNECT(self):
        """A tunnel to a loopback port (for HTTPS through the proxy), behind the same proxy account."""
        with log_lock:
            request_log.append('CONNECT %s 0 %s' % (self.path, self.headers.get('Proxy-Authorization', '-')))
        if not self.proxy_allowed():
            self.answer(407, b'proxy authentication required', [('Proxy-Authenticate', 'Basic realm="vx proxy"')])
            return
        host, _, port = self.path.rpartition(':')
        if host not in ('127.0.0.1', 'localhost') or not port.isdigit():
            self.answer(403, b'loopback only')
            return
        upstream = socket.create_connection(('127.0.0.1', int(port)), timeout=30)
        self.send_response_only(200, 'Connection established')
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        peers = {self.connection: upstream, upstream: self.connection}
        try:
            while not stopping.is_set():
                ready, _, _ = select.select(list(peers), [], [], 0.5)
                for sock in ready:
                    data = sock.recv(65536)
                    if not data:
                        return
                    peers[sock].sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that go away mid-answer are part of the tests (cancels, enforced lengths).
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, socket.timeout)):
            super().handle_error(request, client_address)

    allow_reuse_address = True
    tls = None
    proxy_auth = None

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a failing client cannot hold up accept.
        if self.tls is not None:
            try:
                request.settimeout(30)
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.tls is not None:
                try:
                    request.close()
                except OSError:
                    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--cert')
    parser.add_argument('--key')
    parser.add_argument('--client-ca')
    parser.add_argument('--proxy-auth')
    args = parser.parse_args()

    server = Server(('127.0.0.1', args.port), Handler)
    server.proxy_auth = args.proxy_auth
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_ca)
        server.tls = ctx

    def stop(*_):
        stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    # The test process holds our stdin: when it ends, however it ends, so do we.
    threading.Thread(target=lambda: (sys.stdin.read(), stop()), daemon=True).start()

    print('PORT %d' % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.05)
    stopping.set()
    time.sleep(0.05)


if __name__ == '__main__':
    main()
