#!/usr/bin/python3
"""FTP server for the tests: pyftpdlib on 127.0.0.1 with one account and knobs for misbehaviour.

Prints "LISTENING <port>" once it accepts connections; ends when its standard input closes (the fixture
died) or on SIGTERM. Events go to --events, one per line: CONNECT, DISCONNECT, LOGIN <user>,
LOGINFAIL <user>, CMD <VERB> <arg>.
"""
import argparse
import calendar
import hashlib
import logging
import os
import socket
import stat
import struct
import threading
import time
import unicodedata

from pyftpdlib.filesystems import AbstractedFS, FilesystemError
from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import (ActiveDTP, BufferedIteratorProducer, DTPHandler, FTPHandler, PassiveDTP,
                                ThrottledDTPHandler, proto_cmds)
from pyftpdlib.servers import ThreadedFTPServer

from fixture_life import end_with_stdin

# Guard against the stock server's hangs: a data connection that never comes, or one left pending after
# a refused transfer, gives up after a few seconds instead of holding the session forever.
PassiveDTP.timeout = 10
ActiveDTP.timeout = 10


def small_receive_buffer(dtp_class):
    """With --throttle, data connections get a small receive buffer before they connect: a slow link keeps
    the bytes waiting on the sender's side, where a client sees them move, while a large buffer here would
    hide seconds of them in this kernel."""

    class SmallBuffer(dtp_class):
        def create_socket(self, family, type):
            dtp_class.create_socket(self, family, type)
            if args.throttle > 0:
                self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)

    return SmallBuffer

args = None
logger = logging.getLogger("pyftpdlib")
events = None
events_lock = threading.Lock()


def log_event(text):
    with events_lock:
        events.write(text + "\n")
        events.flush()


class RefusingAuthorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        if args.refuse_login:
            raise AuthenticationFailed("Login refused.")
        DummyAuthorizer.validate_authentication(self, username, password, handler)


def make_dtp_base():
    return ThrottledDTPHandler if args.throttle > 0 else DTPHandler


def build_dtp_class():
    base = make_dtp_base()

    class Dtp(base):
        timeout = 30

        def use_sendfile(self):
            return False  # so that initiate_send counts every byte sent

        def handle_read(self):
            base.handle_read(self)
            if args.drop_after >= 0 and self.get_transmitted_bytes() > args.drop_after and not self._closed:
                self._drop()
            if args.stall_data_after >= 0 and self.get_transmitted_bytes() >= args.stall_data_after:
                self._stop_reading()
            if args.abort_data_after >= 0 and self.get_transmitted_bytes() >= args.abort_data_after:
                if not getattr(self, "_stalled", False):
                    # The client's bytes back up first, then the server gives up on them.
                    self.ioloop.call_later(0.3, self._drop)
                self._stop_reading()

        handle_read_event = handle_read  # the base binds its own handle_read under this name

        def initiate_send(self):
            base.initiate_send(self)
            if args.drop_after >= 0 and self.get_transmitted_bytes() > args.drop_after and not self._closed:
                self._drop()

        # --stall-data-after: the server stops reading the data connection for good, so the client's
        # bytes back up in the network buffers and nothing moves any more.
        def _stop_reading(self):
            if not getattr(self, "_stalled", False) and not self._closed:
                self._stalled = True
                self.del_channel()

        def add_channel(self, *a, **kw):
            if getattr(self, "_stalled", False):
                return  # the throttler would wake it up again
            base.add_channel(self, *a, **kw)

        def _drop(self):
            # Reset the data connection, as a crashed or cut-off server would, and say so.
            try:
                self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            self._resp = ("426 Connection closed; transfer aborted.", logger.debug)
            self.close()

    if args.throttle > 0:
        Dtp.read_limit = args.throttle
        Dtp.write_limit = args.throttle
        Dtp.ac_in_buffer_size = 16384
        Dtp.ac_out_buffer_size = 16384
        Dtp._throttle_bandwidth = steady_throttle
    return Dtp


def steady_throttle(self, len_chunk, max_speed):
    """Keeps a steady rate: after each chunk the channel sleeps as long as the chunk takes at the rate. The
    stock throttler bursts a second's worth and then sleeps up to two seconds, which looks like a stall."""
    now = time.monotonic()
    self._due = max(getattr(self, "_due", now), now) + len_chunk / float(max_speed)
    sleepfor = self._due - now
    if sleepfor <= 0.002:
        return

    def unsleep():
        self.add_channel(events=self.ioloop.READ if self.receive else self.ioloop.WRITE)

    self.del_channel()
    self._cancel_throttler()
    self._throttler = self.ioloop.call_later(sleepfor, unsleep, _errback=self.handle_error)


class TestHandler(FTPHandler):
    def on_connect(self):
        self._reply_queue = []
        log_event("CONNECT")

    def handle(self):
        if not args.trickle_greeting:
            return FTPHandler.handle(self)
        # --trickle-greeting: a "220-" line every 100 ms, never the last one.
        self.on_connect()
        sock = self.socket

        def trickle():
            try:
                while True:
                    sock.send(b"220-still starting\r\n")
                    time.sleep(0.1)
            except OSError:
                pass

        threading.Thread(target=trickle, daemon=True).start()

    def on_disconnect(self):
        log_event("DISCONNECT")

    def on_login(self, username):
        log_event("LOGIN " + username)

    def on_login_failed(self, username, password):
        log_event("LOGINFAIL " + username)

    def process_command(self, cmd, *a, **kw):
        log_event("CMD %s %s" % (cmd, a[0] if a else ""))
        if cmd == "USER" and args.user_reply:
            self.respond(args.user_reply)
            return
        if cmd == "STOR" and args.refuse_stor:
            self.respond("553 Could not create file.")
            self._drop_pending_data()
            return
        if cmd == args.stall:
            self.ioloop.call_later(args.stall_seconds, FTPHandler.process_command, self, cmd, *a, **kw)
            return
        # --stall-listing-after-upload: once this session sent a file, asking about it gets no answer.
        if cmd == "STOR":
            self._uploaded = True
        if args.stall_listing_after_upload and getattr(self, "_uploaded", False) and cmd in LISTING_CMDS:
            self.ioloop.call_later(args.stall_seconds, FTPHandler.process_command, self, cmd, *a, **kw)
            return
        FTPHandler.process_command(self, cmd, *a, **kw)

    def _drop_pending_data(self):
        # The stock server keeps a data connection of a refused transfer; close it.
        if getattr(self, "_dropping", False):
            return
        self._dropping = True
        try:
            self._shutdown_connecting_dtp()
            if self.data_channel is not None:
                self.data_channel.close()
        finally:
            self._dropping = False

    def respond(self, resp, logfun=None):
        if resp.startswith("226 Transfer complete"):
            if args.disk_full:
                resp = "452 Insufficient storage space on the server."
            if args.stall_final:
                self.ioloop.call_later(args.stall_seconds, self._respond_now, resp)
                return
        if resp[:1] == "5" and getattr(self, "_last_cmd", "") in ("STOR", "APPE"):
            # Also the refusals the stock server gives before the command is processed (permissions).
            log_event("REFUSED %s %s" % (self._last_cmd, resp[:3]))
        if resp[:1] in ("4", "5") and getattr(self, "_last_cmd", "") in ("STOR", "RETR", "APPE"):
            self._respond_later(resp)
            self._drop_pending_data()
            return
        self._respond_later(resp)

    def pre_process_command(self, line, cmd, arg):
        self._last_cmd = cmd
        FTPHandler.pre_process_command(self, line, cmd, arg)

    def _respond_later(self, resp):
        if args.reply_delay <= 0:
            self._respond_now(resp)
            return
        self._reply_queue.append(resp)
        self.ioloop.call_later(args.reply_delay / 1000.0, self._flush_one)

    def _flush_one(self):
        if self._reply_queue and not self._closed:
            self._respond_now(self._reply_queue.pop(0))

    def _respond_now(self, resp):
        if not self._closed:
            FTPHandler.respond(self, resp)


LISTING_CMDS = ("MLST", "MLSD", "LIST", "NLST", "SIZE", "MDTM", "STAT")


class DiscardingFS(AbstractedFS):
    def open(self, filename, mode):
        if "w" in mode or "a" in mode:
            return open(os.devnull, mode)
        return AbstractedFS.open(self, filename, mode)


class TruncatingFile:
    """Keeps at most `limit` bytes of what is written, as a server that silently loses data."""

    def __init__(self, f, limit):
        self._f, self._left = f, limit

    def write(self, data):
        kept = data[: max(self._left, 0)]
        self._left -= len(kept)
        self._f.write(kept)
        return len(data)

    def __getattr__(self, name):
        return getattr(self._f, name)


class TruncatingFS(AbstractedFS):
    def open(self, filename, mode):
        f = AbstractedFS.open(self, filename, mode)
        if "w" in mode or "a" in mode:
            return TruncatingFile(f, args.keep_bytes)
        return f


# ---- Listing and time-setting knobs: MFMT and SITE UTIME offered or not, the LIST layout ----

def format_dos_list(fs, basedir, listing, ignore_err=True):
    """LIST lines in the DOS layout: "12-22-26  10:15AM       <DIR>          name"."""
    timefunc = time.gmtime if fs.cmd_channel.use_gmt_times else time.localtime
    for basename in listing:
        try:
            st = fs.stat(os.path.join(basedir, basename))
        except (OSError, FilesystemError):
            if ignore_err:
                continue
            raise
        stamp = time.strftime("%m-%d-%y  %I:%M%p", timefunc(st.st_mtime))
        column = "      <DIR>         " if stat.S_ISDIR(st.st_mode) else "%20d" % st.st_size
        line = "%s %s %s\r\n" % (stamp, column, basename)
        yield line.encode("utf8", fs.cmd_channel.unicode_errors)


def parse_site_utime(line):
    """(stamp, path) of "YYYYMMDDhhmm[ss] path" or "path atime mtime ctime UTC"; None if neither."""
    words = line.rsplit(" ", 4)
    if len(words) == 5 and words[4].upper() == "UTC" and all(w.isdigit() and len(w) == 14 for w in words[1:4]):
        return words[2], words[0]
    stamp, _, path = line.partition(" ")
    if stamp.isdigit() and len(stamp) in (12, 14) and path:
        return stamp, path
    return None


def with_time_and_listing_knobs(handler):
    cmds = dict(handler.proto_cmds)
    if args.no_mfmt:
        cmds.pop("MFMT", None)  # FEAT lists MFMT only while the command exists
    if args.site_utime:
        cmds["SITE UTIME"] = dict(perm=None, auth=True, arg=True,
                                  help="Syntax: SITE UTIME <SP> YYYYMMDDhhmmss <SP> path (set modification time).")
    if args.hash:
        cmds["HASH"] = dict(perm="r", auth=True, arg=True,
                            help="Syntax: HASH <SP> path (SHA-256 of the file's content).")
    fs_base = handler.abstracted_fs

    class ListingFS(fs_base):
        def format_list(self, basedir, listing, ignore_err=True):
            if args.list_format == "dos":
                return format_dos_list(self, basedir, listing, ignore_err)
            return fs_base.format_list(self, basedir, listing, ignore_err)

        def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
            """--mlsd-links: a link is "type=OS.unix=symlink" (as some servers list it) instead of what it
            points to."""
            links = [n for n in listing if args.mlsd_links and os.path.islink(os.path.join(basedir, n))]
            others = [n for n in listing if n not in links]
            for line in fs_base.format_mlsx(self, basedir, others, perms, facts, ignore_err):
                yield line
            for name in links:
                line = "type=OS.unix=symlink;unique=l%x; %s\r\n" % (os.lstat(os.path.join(basedir, name)).st_ino, name)
                yield line.encode("utf8", self.cmd_channel.unicode_errors)

    class KnobHandler(handler):
        proto_cmds = cmds
        abstracted_fs = ListingFS

        def __init__(self, *a, **kw):
            handler.__init__(self, *a, **kw)
            if args.hash:
                self._extra_feats = list(self._extra_feats) + ["HASH SHA-256*"]

        def ftp_RNTO(self, path):
            if args.refuse_rename:
                self._rnfr = None
                self.respond("553 Renaming is not allowed here.")
                return
            return handler.ftp_RNTO(self, path)

        def ftp_HASH(self, path):
            """"213 SHA-256 0-<size> <hex> <path>" (draft-bryan-ftpext-hash), over the whole file."""
            if not self.fs.isfile(self.fs.realpath(path)):
                self.respond("550 %s is not a file." % self.fs.fs2ftp(path))
                return
            digest = hashlib.sha256()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(65536), b""):
                    digest.update(block)
            size = os.path.getsize(path)
            # Some servers say first what they compute, on a line of its own.
            first = "213-Computing SHA-256 digest\r\n" if args.hash_two_lines else ""
            self.respond(first + "213 SHA-256 0-%d %s %s" % (size, digest.hexdigest(), self.fs.fs2ftp(path)))

        def ftp_LIST(self, path):
            if args.endless_listing:
                return self._push_endless("LIST", "-rw-r--r--   1 owner group  1234 Dec 22 10:15 file%09d\r\n")
            return handler.ftp_LIST(self, path)

        def ftp_MLSD(self, path):
            if args.endless_listing:
                return self._push_endless("MLSD", "type=file;size=1234;modify=20261222101500; file%09d\r\n")
            return handler.ftp_MLSD(self, path)

        def _push_endless(self, cmd, pattern):
            def lines():
                n = 0
                while True:
                    n += 1
                    yield (pattern % n).encode()

            self.push_dtp_data(BufferedIteratorProducer(lines()), isproducer=True, cmd=cmd)

        def ftp_STAT(self, path):
            if args.no_stat_listing and path:
                self.respond("502 STAT with a path is not implemented.")
                return
            return handler.ftp_STAT(self, path)

        def ftp_SITE_UTIME(self, line):
            parsed = parse_site_utime(line)
            if parsed is None:
                self.respond("501 Syntax: SITE UTIME YYYYMMDDhhmmss path.")
                return
            stamp, ftp_path = parsed
            path = self.fs.ftp2fs(ftp_path)
            if not self.fs.validpath(path) or not self.authorizer.has_perm(self.username, "T", path):
                self.respond("550 Not enough privileges.")
                return
            if not self.fs.isfile(self.fs.realpath(path)):
                self.respond("550 %s is not a file." % ftp_path)
                return
            try:
                secs = calendar.timegm(time.strptime(stamp, "%Y%m%d%H%M%S" if len(stamp) == 14 else "%Y%m%d%H%M"))
                self.run_as_current_user(self.fs.utime, path, secs)
            except (ValueError, OSError, FilesystemError) as err:
                self.respond("550 %s." % err)
                return
            self.respond("200 SITE UTIME command successful.")

    return KnobHandler


# ---- Name knobs: a server that matches names regardless of case, one that changes what it stores ----

def name_key(name):
    return unicodedata.normalize("NFC", name).casefold()


def with_name_knobs(fs_base):
    class NameFS(fs_base):
        def ftp2fs(self, ftppath):
            """--fold-names: each part of a path names the existing entry equal to it under case folding and
            NFC, as on a file system that ignores case (the name as sent where none exists)."""
            path = fs_base.ftp2fs(self, ftppath)
            root = os.path.normpath(self.root)
            if not args.fold_names or path == root or not path.startswith(root + os.sep):
                return path
            current = root
            for part in path[len(root) + 1:].split(os.sep):
                try:
                    existing = [n for n in os.listdir(current) if name_key(n) == name_key(part)]
                except OSError:
                    existing = []
                current = os.path.join(current, existing[0] if existing else part)
            return current

        def open(self, filename, mode):
            """--rename-trailing-space: a file whose name ends in blanks is stored with "_" for each."""
            if args.rename_trailing_space and ("w" in mode or "a" in mode):
                folder, name = os.path.split(filename)
                stripped = name.rstrip(" ")
                filename = os.path.join(folder, stripped + "_" * (len(name) - len(stripped)))
            return fs_base.open(self, filename, mode)

    return NameFS


def main():
    global args, events
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--user", default="tester")
    p.add_argument("--password", default="secret")
    p.add_argument("--refuse-login", action="store_true")
    p.add_argument("--refuse-stor", action="store_true")
    p.add_argument("--no-mlst", action="store_true")
    p.add_argument("--disk-full", action="store_true", help="452 in place of 226 after an upload")
    p.add_argument("--stall", default="", help="hold the reply to this command")
    p.add_argument("--stall-final", action="store_true", help="hold the 226 after a transfer")
    p.add_argument("--stall-seconds", type=float, default=3600)
    p.add_argument("--drop-after", type=int, default=-1, help="close the data connection after N bytes")
    p.add_argument("--stall-data-after", type=int, default=-1, help="stop reading data after N bytes")
    p.add_argument("--stall-listing-after-upload", action="store_true",
                   help="hold the replies to MLST, SIZE, MDTM and listings once the session sent a file")
    p.add_argument("--throttle", type=int, default=0, help="data bytes per second")
    p.add_argument("--reply-delay", type=int, default=0, help="ms before each reply")
    p.add_argument("--readonly", action="append", default=[], help="folder (relative to root) without write")
    p.add_argument("--extra-users", type=int, default=0, help="accounts user0..userN-1 with the same password")
    p.add_argument("--discard", action="store_true", help="uploads go to /dev/null (large benchmarks)")
    p.add_argument("--keep-bytes", type=int, default=-1, help="store only the first N bytes of each upload")
    p.add_argument("--no-mfmt", action="store_true", help="MFMT unknown and not in FEAT")
    p.add_argument("--site-utime", action="store_true", help="offer SITE UTIME")
    p.add_argument("--hash", action="store_true", help="offer HASH (SHA-256), listed in FEAT")
    p.add_argument("--refuse-rename", action="store_true", help="answer every RNTO 553")
    p.add_argument("--idle-timeout", type=float, default=120, help="seconds before an idle session is closed")
    p.add_argument("--no-stat-listing", action="store_true", help="STAT with a path is answered 502")
    p.add_argument("--list-format", choices=("unix", "dos"), default="unix", help="layout of LIST lines")
    p.add_argument("--hash-two-lines", action="store_true", help="HASH answers on two lines, the digest last")
    p.add_argument("--endless-listing", action="store_true", help="LIST and MLSD data never end")
    p.add_argument("--trickle-greeting", action="store_true", help="an endless 220- greeting, a line each 100 ms")
    p.add_argument("--user-reply", default="", help="the reply to every USER (e.g. \"999 Odd\")")
    p.add_argument("--abort-data-after", type=int, default=-1,
                   help="stop reading data after N bytes, then reset the data connection with 426")
    p.add_argument("--mlsd-links", action="store_true", help="MLSD lists a link as type=OS.unix=symlink")
    p.add_argument("--fold-names", action="store_true", help="names match regardless of case and Unicode form")
    p.add_argument("--rename-trailing-space", action="store_true",
                   help="a file name's trailing blanks are stored as \"_\"")
    args = p.parse_args()
    events = open(args.events, "a", buffering=1)

    authorizer = RefusingAuthorizer()
    root = os.path.realpath(args.root)
    authorizer.add_user(args.user, args.password, root, perm="elradfmwMT")
    for i in range(args.extra_users):
        authorizer.add_user("user%d" % i, args.password, root, perm="elradfmwMT")
    for folder in args.readonly:
        authorizer.override_perm(args.user, os.path.join(root, folder), "elr", recursive=True)

    handler = TestHandler
    handler.authorizer = authorizer
    if args.discard:
        handler.abstracted_fs = DiscardingFS
    elif args.keep_bytes >= 0:
        handler.abstracted_fs = TruncatingFS
    handler.dtp_handler = build_dtp_class()
    handler.passive_dtp = small_receive_buffer(PassiveDTP)
    handler.active_dtp = small_receive_buffer(ActiveDTP)
    handler.timeout = args.idle_timeout
    handler.auth_failed_timeout = 0
    handler.banner = "test server ready"
    if args.no_mlst:
        handler.proto_cmds = {k: v for k, v in proto_cmds.items() if k not in ("MLST", "MLSD")}
    handler.abstracted_fs = with_name_knobs(handler.abstracted_fs)
    handler = with_time_and_listing_knobs(handler)

    # One thread and I/O loop per session: with one loop for all sessions the stock server can lose the
    # accept or connect of a data connection when many sessions start at once, leaving the session waiting
    # until the data channel times out.
    server = ThreadedFTPServer(("127.0.0.1", 0), handler)
    server.max_cons = 512
    server.max_cons_per_ip = 0
    end_with_stdin()
    print("LISTENING %d" % server.address[1], flush=True)
    # A session's banner is answered on the accepting loop, before the session has a loop of its own, so
    # a delayed banner is a timer of that loop. With a fixed poll time-out the loop runs its timers only
    # once a second: every new login would wait a second for a 20 ms delay. Without one it polls until
    # the next timer is due.
    server.serve_forever(timeout=None, handle_exit=True)


if __name__ == "__main__":
    main()
