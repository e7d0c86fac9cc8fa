#!/usr/bin/python3
"""A local FTP server for the demo: one account, one root folder, 127.0.0.1 only.

Prints the port it listens on as the first line of standard output, then serves until killed.
"""
import argparse
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    with open(args.password_file, encoding="utf-8") as f:
        password = f.readline().rstrip("\r\n")

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, args.root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = None
    handler.permit_foreign_addresses = False
    server = FTPServer(("127.0.0.1", args.port), handler)
    server.max_cons = 64
    print(server.address[1], flush=True)
    sys.stderr.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
