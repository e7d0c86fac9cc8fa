#!/usr/bin/python3
"""HTTP CONNECT proxy for the tests: tunnels to 127.0.0.0/8 only, refuses everything else.

Prints "LISTENING <port>" once it accepts connections; ends when its standard input closes. Events go
to --events, one per line: "CONNECT <host>:<port>" for each tunnel opened, "REFUSED <target>" otherwise.
Any other method is answered 405: the proxy only tunnels. With --require-basic USER:PASSWORD a CONNECT
without those Basic proxy credentials is answered 407 ("DENIED <target>").
"""
import argparse
import base64
import ipaddress
import socket
import threading

from fixture_life import end_with_stdin

events_lock = threading.Lock()


def log_event(events, text):
    with events_lock:
        events.write(text + "\n")
        events.flush()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def loopback(host):
    try:
        return ipaddress.ip_address(host) in ipaddress.ip_network("127.0.0.0/8")
    except ValueError:
        return False  # names are not resolved here: nothing may leave the loopback network


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def has_account(head, account):
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "proxy-authorization":
            scheme, _, token = value.strip().partition(" ")
            if scheme.lower() == "basic":
                try:
                    return base64.b64decode(token.strip()).decode("utf-8") == account
                except ValueError:
                    return False
    return False


def serve(conn, events, account):
    with conn:
        head, rest = read_head(conn)
        if head is None:
            return
        parts = head.split("\r\n", 1)[0].split()
        if len(parts) < 2 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            log_event(events, "REFUSED " + (parts[1] if len(parts) > 1 else head[:40]))
            return
        host, _, port = parts[1].rpartition(":")
        host = host.strip("[]")
        if not loopback(host) or not port.isdigit():
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            log_event(events, "REFUSED " + parts[1])
            return
        if account is not None and not has_account(head, account):
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"tests\"\r\nContent-Length: 0\r\n\r\n")
            log_event(events, "DENIED " + parts[1])
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        upstream.settimeout(None)
        log_event(events, "CONNECT " + parts[1])
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        with upstream:
            if rest:
                upstream.sendall(rest)
            back = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
            back.start()
            pipe(conn, upstream)
            back.join()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--events", required=True)
    p.add_argument("--require-basic", metavar="USER:PASSWORD")
    args = p.parse_args()
    events = open(args.events, "a", buffering=1)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    end_with_stdin()
    print("LISTENING %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, events, args.require_basic), daemon=True).start()


if __name__ == "__main__":
    main()
