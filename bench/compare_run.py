#!/usr/bin/python3
"""The timed part of bench/compare.sh: makes the trees, runs each tool into a fresh remote folder,
checks what arrived by sha256, and prints medians, throughput, paired ratios and the servers' view.

Started by compare.sh with running servers; it reads what they stored straight from their root folders
(WORK/ftproot, WORK/webroot), so the check sees the bytes on disk, not another client's view.
"""

import argparse
import hashlib
import os
import random
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

KIB = 1024
MIB = 1024 * KIB
# Tree M: the peak RSS of the largest size must stay at or under this.
RSS_TARGET_MIB = 64
# Tree M's sizes: files in folders of 1,000, the last one the size the target is for.
M_SIZES = (1_000, 10_000, 100_000)
M_QUICK_SIZES = (1_000, 10_000)
M_TOOLS = ("vxpublish", "lftp")
# The re-run case: second runs that send only what changed, vxpublish against the mirroring client.
RERUN_TOOLS = ("vxpublish", "lftp")
RERUN_TOUCHED = 10
RERUN_RSS_TARGET_MIB = 150
# Paired wall-time ratio vxpublish/lftp each second run must hold: (phase, at most).
RERUN_TARGETS = (("unchanged", 0.50), ("touched", 1.50))
FTP_TOOLS = ("vxpublish", "lftp", "curl")
HTTP_TOOLS = ("vxpublish-put", "curl-put", "vxpublish-basic", "curl-basic")
# The WebDAV case behind Basic (below /auth/ on the same nginx): curl --user sends the account at once.
BASIC_TOOLS = ("vxpublish-basic", "curl-basic")
# Over TLS (explicit, on a second vsftpd) and over SSH (a private sshd), each beside lftp on the same server.
SECURE_TOOLS = ("vxpublish-ftps", "lftp-ftps", "vxpublish-sftp", "lftp-sftp")
# FTPS trust as people set it up, each against vxpublish-ftps (a CA file of the one private CA): a CA file of
# the system's bundle plus that CA, the default store (no --ca-file; the same bundle as SSL_CERT_FILE), and
# --insecure-accept-certificate with no CA at all.
TRUST_TOOLS = ("vxpublish-bundle-ftps", "vxpublish-default-ftps", "vxpublish-insecure-ftps")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# An S3-compatible object store (the tests' RADOS Gateway fixture): vxpublish beside three S3 clients' sync or
# copy, each into a prefix of its own, a first publish and an unchanged re-run, on trees A, B and C.
S3_TOOLS = ("vxpublish-s3", "s3cmd", "aws-s3", "rclone-s3")
S3_TREES = ("A", "B", "C")
# Paired wall or CPU ratio vxpublish-s3 / the fastest other tool of the same round: (phase, measure, at most).
S3_TARGETS = (("first", "wall", 0.80), ("unchanged", "wall", 0.50), ("first", "cpu", 1.00), ("unchanged", "cpu", 1.00))
# Tools timed on trees A and C only.
AC_TOOLS = HTTP_TOOLS + SECURE_TOOLS + TRUST_TOOLS
AC_TREES = ("A", "C")
# Paired ratios: (our tool, the one it is measured against).
PAIRS = (("vxpublish", "lftp"), ("vxpublish", "curl"), ("vxpublish-put", "curl-put"), ("vxpublish-basic", "curl-basic"),
         ("vxpublish-ftps", "lftp-ftps"), ("vxpublish-sftp", "lftp-sftp")) + tuple(
             (tool, "vxpublish-ftps") for tool in TRUST_TOOLS)
# What the speed work aims at, by paired ratio: (trees, over the delayed link?, ours, theirs, measure, at most).
# Tree C's throughput goal of 1.25 x lftp's is a wall-time ratio of 0.8.
TARGETS = (
    ("A", False, "vxpublish", "lftp", "wall", 0.70),
    ("A", False, "vxpublish", "curl", "wall", 0.90),
    ("B", False, "vxpublish", "lftp", "wall", 0.80),
    ("C", False, "vxpublish", "lftp", "wall", 0.80),
    ("C", False, "vxpublish", "curl", "wall", 1.00),
    ("ABC", False, "vxpublish", "curl", "cpu", 1.50),
    ("AC", False, "vxpublish-put", "curl-put", "wall", 1.00),
    ("AC", False, "vxpublish-put", "curl-put", "cpu", 1.50),
    ("A", False, "vxpublish-basic", "curl-basic", "wall", 1.00),
    ("A", True, "vxpublish", "lftp", "wall", 0.80),
    ("AC", False, "vxpublish-ftps", "lftp-ftps", "wall", 1.20),
    ("AC", False, "vxpublish-sftp", "lftp-sftp", "wall", 1.20),
) + tuple(("AC", False, tool, "vxpublish-ftps", measure, 1.20) for tool in TRUST_TOOLS for measure in ("wall", "cpu"))


@dataclass
class Tree:
    name: str
    title: str
    files: list  # (relative path, size)
    block_size: int = 0  # vxpublish --block-size, 0 for its default
    path: str = ""
    digests: dict = field(default_factory=dict)

    @property
    def total_bytes(self):
        return sum(size for _, size in self.files)


def tree_a(quick):
    # 2,000 files of 4 KiB in 40 folders two levels deep (5 x 8 folders of 50 files).
    tops, subs, per = (2, 4, 25) if quick else (5, 8, 50)
    files = [(f"d{t}/s{s}/f{i:03d}.bin", 4 * KIB) for t in range(tops) for s in range(subs) for i in range(per)]
    return Tree("A", f"{len(files)} x 4 KiB in {tops * subs} folders", files)


def tree_b(quick):
    # 500 files from 1 KiB to 1 MiB, sizes spread evenly on a log scale by a fixed seed.
    count = 50 if quick else 500
    rng = random.Random(20261222)
    files = []
    for i in range(count):
        size = int(round(KIB * 2 ** rng.uniform(0, 10)))
        files.append((f"b{i % 10}/g{i:03d}.bin", min(max(size, KIB), MIB)))
    return Tree("B", f"{count} x 1 KiB..1 MiB", files)


def tree_c(quick):
    count, size = (2, 16 * MIB) if quick else (8, 64 * MIB)
    files = [(f"big{i}.bin", size) for i in range(count)]
    return Tree("C", f"{count} x {size // MIB} MiB", files)  # vxpublish's default block (256 KiB)


def tree_m(quick, count=0):
    count = count or (M_QUICK_SIZES if quick else M_SIZES)[-1]
    files = [(f"m{i // 1000:03d}/e{i:06d}", 0) for i in range(count)]
    folders = max(1, count // 1000)
    return Tree("M", f"{count:,} empty files in {folders} folder{'s' if folders > 1 else ''}", files)


TREES = {"A": tree_a, "B": tree_b, "C": tree_c, "M": tree_m}


def make_tree(tree, root):
    tree.path = os.path.join(root, tree.name)
    rng = random.Random(ord(tree.name[-1]))  # fixed content: every run uploads the same bytes
    for rel, size in tree.files:
        full = os.path.join(tree.path, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            if size:
                f.write(rng.randbytes(size))
    tree.digests = digest_tree(tree.path)


def digest_tree(root):
    """sha256 of every file below root, keyed by its path relative to root."""
    digests = {}
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            h = hashlib.sha256()
            with open(full, "rb") as f:
                while chunk := f.read(4 * MIB):
                    h.update(chunk)
            digests[os.path.relpath(full, root)] = h.hexdigest()
    return digests


def verify(tree, remote_root):
    """Empty list when the remote tree equals the local one, else what differs."""
    if not os.path.isdir(remote_root):
        return [f"remote folder {remote_root} does not exist"]
    remote = digest_tree(remote_root)
    problems = []
    missing = sorted(set(tree.digests) - set(remote))
    extra = sorted(set(remote) - set(tree.digests))
    changed = sorted(p for p in set(tree.digests) & set(remote) if tree.digests[p] != remote[p])
    for label, paths in (("missing", missing), ("unexpected", extra), ("different content", changed)):
        if paths:
            problems.append(f"{len(paths)} {label}: " + ", ".join(paths[:5]) + (" ..." if len(paths) > 5 else ""))
    return problems


# --- the server's view of a run ----------------------------------------------------------------------------

FTP_CMD_RE = re.compile(r'FTP command: Client "[^"]*", "([A-Za-z]+)')
# nginx-bench.conf's log_format: connection method status request-length
HTTP_REQUEST_RE = re.compile(r"^(\d+) ([A-Z]+) (\d+) (\d+)$", re.M)


def count(items):
    counts = {}
    for item in items:
        counts[item] = counts.get(item, 0) + 1
    return counts


def ftp_view(text):
    verbs = count(m.group(1).upper() for m in FTP_CMD_RE.finditer(text))
    return {"sessions": text.count("CONNECT: Client"), "logins": text.count("OK LOGIN"), "verbs": verbs}


def sftp_view(text):
    # sshd logs each login, not the requests in it.
    logins = text.count("Accepted password for")
    return {"sessions": logins, "logins": logins, "verbs": {}}


def http_view(text):
    requests = HTTP_REQUEST_RE.findall(text)
    # A refusal counts apart from the method's successes ("PUT 401"): what an account costs shows there.
    verbs = count(m if s.startswith("2") else f"{m} {s}" for _, m, s, _ in requests)
    return {"sessions": len({conn for conn, _, _, _ in requests}), "logins": 0, "verbs": verbs,
            "request_bytes": sum(int(n) for _, _, _, n in requests)}


class ServerLog:
    """What a server logged since the last mark: sessions, logins and commands (or requests) by verb."""

    def __init__(self, path, view):
        self.path = path
        self.view = view
        self.offset = 0

    def mark(self):
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def text_since_mark(self):
        if not os.path.exists(self.path):
            return ""
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            return f.read().decode("utf-8", "replace")

    def since_mark(self):
        found = self.view(self.text_since_mark())
        found["commands"] = sum(found["verbs"].values())
        return found


# --- the tools ---------------------------------------------------------------------------------------------


class Runner:
    def __init__(self, args):
        self.a = args
        self.work = args.work
        self.password_file = os.path.join(args.work, "password")
        self.netrc = os.path.join(args.work, "netrc")
        self.lftp_home = os.path.join(args.work, "lftphome")
        os.makedirs(self.lftp_home, exist_ok=True)
        shutil.copy(self.netrc, os.path.join(self.lftp_home, ".netrc"))
        os.chmod(os.path.join(self.lftp_home, ".netrc"), 0o600)
        # curl finds the user in the netrc file; lftp and vxpublish take it from the URL.
        self.ftp_url = f"ftp://{args.host}:{args.port}"
        self.ftp_user_url = f"ftp://{args.user}@{args.host}:{args.port}"
        self.http_url = f"http://{args.host}:{args.http_port}"
        logs = os.path.join(args.work, "logs")
        self.logs = {"ftp": ServerLog(os.path.join(logs, "vsftpd.log"), ftp_view),
                     "ftps": ServerLog(os.path.join(logs, "vsftpd-tls.log"), ftp_view),
                     "sftp": ServerLog(os.path.join(logs, "sshd.log"), sftp_view),
                     "http": ServerLog(os.path.join(logs, "nginx-access.log"), http_view)}
        if args.s3_dir:
            self.logs["s3"] = ServerLog(os.path.join(args.s3_dir, "log", "client.rgw.a.log"), s3_view)
            self.s3_home = os.path.join(args.work, "s3home")
            os.makedirs(self.s3_home, exist_ok=True)
            self.s3_env = s3_client_env(args, self.s3_home)
        self.ftps_url = f"ftp://{args.user}@{args.host}:{args.ftps_port}"
        self.sftp_url = f"sftp://{args.user}@{args.host}:{args.sftp_port}"
        # lftp's ssh client reads only this run's known hosts, and refuses a host not in it.
        self.lftp_ssh = (f"ssh -a -x -o UserKnownHostsFile={args.known_hosts} -o GlobalKnownHostsFile=/dev/null "
                         "-o StrictHostKeyChecking=yes")
        # Clients run on the far side of the delayed link when there is one.
        self.client_wrap = ["ip", "netns", "exec", args.netns] if args.netns else []

    @staticmethod
    def protocol(tool):
        if tool in S3_TOOLS:
            return "s3"
        if tool in HTTP_TOOLS:
            return "http"
        return tool.rpartition("-")[2] if tool.endswith(("-ftps", "-sftp")) else "ftp"

    def root(self, tool):
        if tool in BASIC_TOOLS:
            return os.path.join(self.work, "webroot", "auth")
        return os.path.join(self.work, "webroot" if self.protocol(tool) == "http" else "ftproot")

    def curl_config(self, tree, dest, base_url, parallel, options):
        """One process for the whole tree: a -T/URL pair per file, on `parallel` reused connections."""
        config = os.path.join(self.work, f"curl-{dest}.conf")
        # Only for the tool: it may hold the account.
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("".join(line + "\n" for line in options + ["silent", "show-error"]))
            if parallel > 1:
                f.write(f"parallel\nparallel-max = {parallel}\n")
            for rel, _ in sorted(tree.files):
                f.write(f'upload-file = "{os.path.join(tree.path, rel)}"\n')
                f.write(f'url = "{base_url}/{dest}/{rel}"\n')
        return ["curl", "--disable", "--config", config]

    def lftp_mirror(self, settings, tree, dest, parallel, url, only_changed=False):
        # --only-newer: send only files newer here than there (it reads the remote times by MDTM).
        newer = " --only-newer" if only_changed else ""
        script = "".join(f"set {s}; " for s in settings + ["cmd:fail-exit yes"])
        script += f"mirror -R{newer} --parallel={parallel} {tree.path} {dest}; quit"
        return ["lftp", "-e", script, url], {"HOME": self.lftp_home}

    def vxpublish(self, tree, parallel, options):
        cmd = [self.a.vxpublish, "--parallel", str(parallel), "--quiet", "--no-progress", "--no-netrc"] + options
        return cmd + (["--block-size", str(tree.block_size)] if tree.block_size else [])

    def trust_bundle(self):
        """The system's CA bundle with the server's CA added, as a site's administrator would make it."""
        path = os.path.join(self.work, "bundle-and-ca.pem")
        if not os.path.exists(path):
            with open(path, "w") as out:
                for name in (SYSTEM_BUNDLE, self.a.ca_file):
                    with open(name) as f:
                        out.write(f.read().rstrip("\n") + "\n")
        return path

    def trust_command(self, tool, tree, dest, parallel):
        options, env = ["--password-file", self.password_file], None
        if tool == "vxpublish-bundle-ftps":
            options += ["--ca-file", self.trust_bundle()]
        elif tool == "vxpublish-default-ftps":
            env = {"SSL_CERT_FILE": self.trust_bundle()}
        else:
            options += ["--insecure-accept-certificate"]
        cmd = self.vxpublish(tree, parallel, options)
        return cmd + [tree.path, f"ftpes://{self.ftps_url[len('ftp://'):]}/{dest}"], env

    def command(self, tool, tree, dest, parallel, only_changed=False):
        """The tool's command line; only_changed makes it send only files that differ from the remote copy."""
        if only_changed and tool not in RERUN_TOOLS + S3_TOOLS:
            raise ValueError(f"{tool} has no re-run mode here")
        if tool in S3_TOOLS:
            return self.s3_command(tool, tree, dest, parallel, only_changed)
        if tool == "vxpublish-ftps":
            cmd = self.vxpublish(tree, parallel, ["--password-file", self.password_file, "--ca-file", self.a.ca_file])
            return cmd + [tree.path, f"ftpes://{self.ftps_url[len('ftp://'):]}/{dest}"], None
        if tool in TRUST_TOOLS:
            return self.trust_command(tool, tree, dest, parallel)
        if tool == "vxpublish-sftp":
            cmd = self.vxpublish(tree, parallel, ["--password-file", self.password_file,
                                                  "--known-hosts", self.a.known_hosts])
            # No chroot over SSH: the path is the account's root as the file system names it.
            return cmd + [tree.path, f"{self.sftp_url}{self.root(tool)}/{dest}"], None
        if tool == "lftp-ftps":
            return self.lftp_mirror([f"ssl:ca-file {self.a.ca_file}", "ssl:verify-certificate yes",
                                     "ftp:ssl-force yes", "ftp:ssl-protect-data yes"],
                                    tree, dest, parallel, self.ftps_url)
        if tool == "lftp-sftp":
            return self.lftp_mirror(["sftp:auto-confirm no", f'sftp:connect-program "{self.lftp_ssh}"'],
                                    tree, dest, parallel, self.sftp_url)
        if tool in ("vxpublish", "vxpublish-put"):
            options = ["--skip-unchanged"] if only_changed else []
            if tool == "vxpublish":
                options += ["--password-file", self.password_file]
            cmd = self.vxpublish(tree, parallel, options)
            url = self.ftp_user_url if tool == "vxpublish" else self.http_url
            return cmd + [tree.path, f"{url}/{dest}"], None
        if tool == "lftp":
            # The account comes from $HOME/.netrc; TLS is off since the server offers none.
            return self.lftp_mirror(["ftp:ssl-allow no"], tree, dest, parallel, self.ftp_user_url, only_changed)
        if tool == "curl":
            # On loopback one connection, changing directory only where the folder changes; over a delayed
            # link that would time round trips alone, so there it gets the same connections as the others.
            # PASV rather than EPSV: this curl (7.88) at times stalls a whole second after an EPSV reply.
            connections = parallel if self.a.netns else 1
            return self.curl_config(tree, dest, self.ftp_url, connections,
                                    [f'netrc-file = "{self.netrc}"', "ftp-create-dirs", "disable-epsv"]), None
        if tool == "curl-put":
            return self.curl_config(tree, dest, self.http_url, parallel, []), None
        if tool == "vxpublish-basic":
            cmd = self.vxpublish(tree, parallel, ["--password-file", self.password_file])
            return cmd + [tree.path, f"http://{self.a.user}@{self.a.host}:{self.a.http_port}/auth/{dest}"], None
        if tool == "curl-basic":
            with open(self.password_file) as f:
                account = f"{self.a.user}:{f.read().strip()}"
            return self.curl_config(tree, dest, f"{self.http_url}/auth", parallel, [f'user = "{account}"']), None
        raise ValueError(tool)

    def s3_command(self, tool, tree, dest, parallel, only_changed):
        """Into s3://BUCKET/DEST/. The other tools compare with what is there on every run (sync, copy);
        vxpublish does so with --skip-unchanged, which its re-run gets. Where a tool has a setting for
        uploads at once it gets `parallel` (s3cmd has none: one request after the other)."""
        bucket, endpoint, src = self.a.s3_bucket, self.a.s3_endpoint, tree.path + "/"
        env = dict(self.s3_env)
        if tool == "vxpublish-s3":
            cmd = self.vxpublish(tree, parallel, ["--endpoint", endpoint] + (["--skip-unchanged"] if only_changed else []))
            return cmd + [src, f"s3://{bucket}/{dest}/"], env
        if tool == "s3cmd":
            return ["s3cmd", "-c", os.path.join(self.s3_home, "s3cfg"), "--no-progress", "-q", "sync", src,
                    f"s3://{bucket}/{dest}/"], env
        if tool == "aws-s3":
            # The uploads at once are a setting of its config file only.
            config = os.path.join(self.s3_home, f"aws-config-p{parallel}")
            with open(config, "w") as f:
                f.write(f"[default]\nregion = us-east-1\ns3 =\n  max_concurrent_requests = {parallel}\n")
            env["AWS_CONFIG_FILE"] = config
            return ["/usr/bin/aws", "--endpoint-url", endpoint, "s3", "sync", "--only-show-errors", src,
                    f"s3://{bucket}/{dest}/"], env
        if tool == "rclone-s3":
            return ["rclone", "copy", "--transfers", str(parallel), src, f"vxs3:{bucket}/{dest}/"], env
        raise ValueError(tool)

    def run(self, tool, tree, dest, parallel, wrap=(), extra=(), only_changed=False, out_name=""):
        """Runs one tool once; returns (seconds, CPU seconds of the tool, output text, return code)."""
        cmd, env_extra = self.command(tool, tree, dest, parallel, only_changed)
        cmd = cmd[:1] + list(extra) + cmd[1:]
        # A None value takes the variable out of the tool's environment.
        env = {k: v for k, v in dict(os.environ, **(env_extra or {})).items() if v is not None}
        out_path = os.path.join(self.work, "logs", f"{out_name or dest}.out")
        self.logs[self.protocol(tool)].mark()
        with open(out_path, "w") as out:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            # A plain blocking wait: a wait with a time-out polls at up to 50 ms, which rounded every
            # short run up to the next 50 ms step. The time-out is a timer that kills the tool instead.
            proc = subprocess.Popen(self.client_wrap + list(wrap) + cmd, stdout=out, stderr=subprocess.STDOUT,
                                    env=env, stdin=subprocess.DEVNULL)
            expired = threading.Event()
            timer = threading.Timer(self.a.timeout, lambda: (expired.set(), proc.kill()))
            timer.start()
            rc = proc.wait()
            seconds = time.perf_counter() - start
            timer.cancel()
            if expired.is_set():
                rc = "timeout"
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        with open(out_path, errors="replace") as f:
            text = f.read()
        return seconds, cpu, text, rc

    def view(self, tool):
        return self.logs[self.protocol(tool)].since_mark()

    def log_lines(self, tool, verb):
        """The server's log lines of one verb since the run began, to show what a tool really sent."""
        return [line for line in self.logs[self.protocol(tool)].text_since_mark().splitlines()
                if f'", "{verb} ' in line or f'", "{verb}"' in line]

    def clear_remote(self, tool, dest):
        shutil.rmtree(os.path.join(self.root(tool), dest), ignore_errors=True)
        os.sync()  # write-back of one run must not bill the next


# --- the object store ---------------------------------------------------------------------------------------

# radosgw's access line (beast frontend, log level 1): ... "METHOD TARGET HTTP/1.1" STATUS ...
S3_REQUEST_RE = re.compile(r' beast: \S+ \S+ - \S+ \[[^\]]*\] "([A-Z]+) (\S+) HTTP/[0-9.]+" (\d+)')


def s3_request_kind(method, target):
    path, _, query = target.partition("?")
    params = {q.partition("=")[0] for q in query.split("&") if q}
    on_bucket = "/" not in path.strip("/")
    if method == "GET" and on_bucket:
        return "LIST"
    if method == "PUT" and "partNumber" in params:
        return "PUT part"
    if method == "POST" and "uploads" in params:
        return "POST start-parts"
    if method == "POST" and "uploadId" in params:
        return "POST complete"
    if method == "POST" and "delete" in params:
        return "POST delete-many"
    return f"{method} bucket" if on_bucket else method


def s3_view(text):
    verbs = count(s3_request_kind(m, t) if s.startswith("2") else f"{s3_request_kind(m, t)} {s}"
                  for m, t, s in S3_REQUEST_RE.findall(text))
    # The gateway logs no connections: sessions stay 0.
    return {"sessions": 0, "logins": 0, "verbs": verbs}


def s3_uploads(view):
    """Objects a run started to store: single PUTs and uploads in parts."""
    return view["verbs"].get("PUT", 0) + view["verbs"].get("POST start-parts", 0)


def s3_client_env(args, home):
    """The environment of every S3 tool: the fixture's key pair, no inherited AWS settings, a HOME of its own
    (no user configuration of any tool), s3cmd's config file and rclone's remote `vxs3` by variables."""
    key, secret = os.environ["S3_ACCESS_KEY"], os.environ["S3_SECRET_KEY"]
    hostport = args.s3_endpoint.split("://", 1)[1].rstrip("/")
    with open(os.open(os.path.join(home, "s3cfg"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(f"[default]\naccess_key = {key}\nsecret_key = {secret}\nhost_base = {hostport}\n"
                f"host_bucket = {hostport}\nuse_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n")
    env = {name: None for name in os.environ if name.startswith(("AWS_", "RCLONE_", "S3_"))}
    env.update({"HOME": home, "AWS_ACCESS_KEY_ID": key, "AWS_SECRET_ACCESS_KEY": secret,
                "AWS_DEFAULT_REGION": "us-east-1", "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "none"),
                "AWS_CONFIG_FILE": os.path.join(home, "none"),
                "RCLONE_CONFIG": os.path.join(home, "rclone.conf"), "RCLONE_CONFIG_VXS3_TYPE": "s3",
                "RCLONE_CONFIG_VXS3_PROVIDER": "Ceph", "RCLONE_CONFIG_VXS3_ENDPOINT": args.s3_endpoint,
                "RCLONE_CONFIG_VXS3_ACCESS_KEY_ID": key, "RCLONE_CONFIG_VXS3_SECRET_ACCESS_KEY": secret,
                "RCLONE_CONFIG_VXS3_REGION": "us-east-1"})
    return env


def s3_env_full(runner):
    return {k: v for k, v in dict(os.environ, **runner.s3_env).items() if v is not None}


def s3_list(runner, prefix):
    """{path below prefix: (size, ETag)} of what the store holds under PREFIX/, by aws s3api (untimed)."""
    out = subprocess.run(["/usr/bin/aws", "--endpoint-url", runner.a.s3_endpoint, "s3api", "list-objects-v2",
                          "--bucket", runner.a.s3_bucket, "--prefix", prefix + "/", "--output", "json"],
                         env=s3_env_full(runner), capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"listing {prefix}/ failed: {out.stderr.strip()[-300:]}")
    import json
    found = json.loads(out.stdout or "{}").get("Contents", [])
    return {o["Key"][len(prefix) + 1:]: (o["Size"], o["ETag"].strip('"')) for o in found}


S3_ETAG_CACHE = {}
# The part sizes the tools use (s3cmd 15 MiB, aws 8 MiB, vxpublish 16 MiB by default), and a few more.
S3_PART_SIZES = (5 * MIB, 8 * MIB, 15 * MIB, 16 * MIB, 32 * MIB, 64 * MIB)


def s3_expected_etags(tree, rel, parts):
    """The ETags the store can have given the file: sent whole (parts == 0), its MD5; sent in `parts` parts of
    one of S3_PART_SIZES, the MD5 of the parts' MD5s and "-N" (also with an empty last part, after a file of an
    exact multiple of the part size)."""
    full = os.path.join(tree.path, rel)
    key = (full, parts)
    if key in S3_ETAG_CACHE:
        return S3_ETAG_CACHE[key]
    size = os.path.getsize(full)
    found = set()
    if parts == 0:
        with open(full, "rb") as f:
            found.add(hashlib.md5(f.read()).hexdigest())
    else:
        for part in S3_PART_SIZES:
            full_parts = -(-size // part)
            if parts not in (full_parts, full_parts + 1):
                continue
            digests = []
            with open(full, "rb") as f:
                while chunk := f.read(part):
                    digests.append(hashlib.md5(chunk).digest())
            if parts == len(digests) + 1 and size % part == 0:
                digests.append(hashlib.md5(b"").digest())
            if len(digests) == parts:
                found.add(f"{hashlib.md5(b''.join(digests)).hexdigest()}-{parts}")
    S3_ETAG_CACHE[key] = found
    return found


def s3_verify(runner, tree, prefix):
    """Keys, sizes and content by the ETags (MD5 of the object, or of its parts for an upload in parts)."""
    try:
        stored = s3_list(runner, prefix)
    except RuntimeError as e:
        return [str(e)]
    local = {rel: size for rel, size in tree.files}
    problems = []
    missing = sorted(set(local) - set(stored))
    extra = sorted(set(stored) - set(local))
    wrong = []
    for rel in sorted(set(local) & set(stored)):
        size, etag = stored[rel]
        _, _, parts = etag.partition("-")
        if size != local[rel] or etag not in s3_expected_etags(tree, rel, int(parts) if parts else 0):
            wrong.append(f"{rel} ({size} bytes, ETag {etag})")
    for label, paths in (("missing", missing), ("unexpected", extra), ("different size or ETag", wrong)):
        if paths:
            problems.append(f"{len(paths)} {label}: " + ", ".join(paths[:5]) + (" ..." if len(paths) > 5 else ""))
    return problems


def s3_remove(runner, prefixes):
    """Deletes the prefixes' objects and has the gateway free their space at once (untimed)."""
    env = s3_env_full(runner)
    for prefix in prefixes:
        subprocess.run(["rclone", "purge", f"vxs3:{runner.a.s3_bucket}/{prefix}"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Large objects' tails wait for the garbage collector, by default for hours; the store is in memory.
    subprocess.run(["radosgw-admin", "-c", os.path.join(runner.a.s3_dir, "ceph.conf"), "gc", "process",
                    "--include-all"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def s3_case(runner, tree, parallel, rounds, failures):
    """Per round, in alternating order: every tool publishes the tree into a fresh prefix of its own (timed), then
    every tool runs again over the unchanged tree (timed), which must store nothing; every run verified."""
    tools = [t for t in S3_TOOLS if t in runner.a.tools]
    phases = ("first", "unchanged")
    print(f"\n== object store: tree {tree.name} ({tree.title}, {tree.total_bytes / 1e6:.1f} MB), --parallel "
          f"{parallel} where a tool has it; a first publish, then an unchanged re-run")
    seconds = {p: {t: [] for t in tools} for p in phases}
    cpu = {p: {t: [] for t in tools} for p in phases}
    views = {p: {} for p in phases}
    broken = set()
    for r in range(rounds):
        order = [t for t in tools[r % len(tools):] + tools[:r % len(tools)] if t not in broken]
        dests = {tool: f"{tree.name}-p{parallel}-r{r + 1}-{tool}" for tool in order}
        for phase in phases:
            for tool in (t for t in order if t not in broken):
                took, used, text, rc = runner.run(tool, tree, dests[tool], parallel, only_changed=phase != "first",
                                                  out_name=f"s3-{dests[tool]}-{phase}")
                time.sleep(0.3)  # the gateway's log thread writes its lines a moment later
                view = runner.view(tool)
                problems = [f"exit status {rc}"] if rc != 0 else s3_verify(runner, tree, dests[tool])
                stored = s3_uploads(view)
                want = len(tree.files) if phase == "first" else 0
                note = ""
                if not problems and stored != want:
                    # A verified run that stored the wrong number of objects fails the case, but its time is
                    # still the time of what it did: kept (and marked), so the other rounds stay paired.
                    failures.append(f"object store, tree {tree.name}, {tool}, round {r + 1}, {phase}: stored "
                                    f"{stored} objects, expected {want}")
                    note = f"   << stored {stored} objects, expected {want}"
                if problems:
                    broken.add(tool)
                    failures.append(f"object store, tree {tree.name}, {tool}, round {r + 1}, {phase}: "
                                    + "; ".join(problems))
                    print(f"  round {r + 1} {phase:9s} {tool:13s} FAILED: {'; '.join(problems)}\n{tail(text)}")
                    continue
                seconds[phase][tool].append(took)
                cpu[phase][tool].append(used)
                views[phase][tool] = view
                print(f"  round {r + 1} {phase:9s} {tool:13s} {took:8.3f} s  {used:7.3f} s CPU   verified   "
                      f"(server: {view['commands']} requests, {stored} objects stored){note}")
        s3_remove(runner, dests.values())
    return {"tree": tree, "parallel": parallel, "tools": tools, "seconds": seconds, "cpu": cpu, "views": views,
            "broken": broken}


def print_s3(results):
    print("\n== object store: wall time (median of rounds), client CPU (user + system), requests per file")
    header = f"  {'tree':<6s} {'phase':<10s} {'tool':<13s} {'median s':>9s} {'min s':>8s} {'max s':>8s} {'CPU s':>7s}"
    print(header)
    for res in results:
        for phase, by_tool in res["seconds"].items():
            for tool in res["tools"]:
                times = by_tool[tool]
                if not times:
                    print(f"  {res['tree'].name:<6s} {phase:<10s} {tool:<13s} {'FAILED':>9s}")
                    continue
                print(f"  {res['tree'].name:<6s} {phase:<10s} {tool:<13s} {statistics.median(times):9.3f} "
                      f"{min(times):8.3f} {max(times):8.3f} {statistics.median(res['cpu'][phase][tool]):7.3f}")
    print("\n== object store: the gateway's view (last verified round), requests per file by kind")
    for res in results:
        files = len(res["tree"].files)
        for phase, by_tool in res["views"].items():
            for tool, view in by_tool.items():
                verbs = ", ".join(f"{v} {n / files:.3f}" for v, n in sorted(view["verbs"].items(), key=lambda kv: -kv[1]))
                print(f"  {res['tree'].name:<4s} {phase:<10s} {tool:<13s} {view['commands']:6d} requests "
                      f"{view['commands'] / files:7.3f}/file  [{verbs}]")
    print("\n== object store: paired ratios vxpublish-s3 / each other tool (median of per-round ratios)")
    for res in results:
        if "vxpublish-s3" not in res["tools"]:
            continue
        for phase in res["seconds"]:
            ours_t, ours_c = res["seconds"][phase]["vxpublish-s3"], res["cpu"][phase]["vxpublish-s3"]
            for tool in (t for t in res["tools"] if t != "vxpublish-s3"):
                w = paired(ours_t, res["seconds"][phase][tool])
                c = paired(ours_c, res["cpu"][phase][tool])
                print(f"  {res['tree'].name:<4s} {phase:<10s} /{tool:<12s} wall {median_or_dash(w)}  CPU {median_or_dash(c)}")
    print("\n== object store targets: vxpublish-s3 / the best other tool of the same round (the fastest for wall "
          "time, the one using least CPU for CPU)")
    for res in results:
        others = [t for t in res["tools"] if t != "vxpublish-s3"]
        if "vxpublish-s3" not in res["tools"] or not others:
            continue
        for phase, measure, limit in S3_TARGETS:
            table = res["seconds" if measure == "wall" else "cpu"][phase]
            rounds = len(table["vxpublish-s3"])
            if rounds == 0 or any(len(table[t]) != rounds for t in others):
                print(f"  {res['tree'].name:<4s} {phase:<10s} {measure:4s} <= {limit:.2f}: no paired rounds (a tool failed)")
                continue
            per_round = [table["vxpublish-s3"][i] / min(table[t][i] for t in others) for i in range(rounds)]
            best = min(others, key=lambda t: statistics.median(table[t]))
            value = statistics.median(per_round)
            print(f"  {res['tree'].name:<4s} {phase:<10s} {measure:4s} <= {limit:.2f}: "
                  f"{'met' if value <= limit else 'NOT met'} ({value:.2f}; best by median: {best})")


def tail(text, lines=15):
    return "\n".join("    " + line for line in text.rstrip().splitlines()[-lines:])


def median_or_dash(values, spec=".2f"):
    return format(statistics.median(values), spec) if values else "-"


@dataclass
class Timings:
    """The verified rounds of one tree at one parallel setting, per tool, and the server's view of the last."""
    tree: Tree
    parallel: int
    seconds: dict = field(default_factory=dict)
    cpu: dict = field(default_factory=dict)
    server: dict = field(default_factory=dict)

    @property
    def label(self):
        return f"{self.tree.name} {self.tree.title} p{self.parallel}"


def tools_for(tree, tools):
    return [t for t in tools if t not in S3_TOOLS and (t not in AC_TOOLS or tree.name in AC_TREES)]


def run_verified(runner, tool, tree, dest, parallel, **kw):
    """One run and the check of what arrived, leaving it in place: (seconds, CPU seconds, server view, problems,
    output)."""
    seconds, cpu, text, rc = runner.run(tool, tree, dest, parallel, **kw)
    view = runner.view(tool)
    problems = [] if rc == 0 else [f"exit status {rc}"]
    if rc == 0 and "--dry-run" not in kw.get("extra", ()):
        problems = verify(tree, os.path.join(runner.root(tool), dest))
    return seconds, cpu, view, problems, text


def run_checked(runner, tool, tree, dest, parallel, **kw):
    """One run into a fresh folder, checked, and the folder removed."""
    result = run_verified(runner, tool, tree, dest, parallel, **kw)
    runner.clear_remote(tool, dest)
    return result


def time_tree(runner, tree, tools, parallel, rounds, failures):
    """Alternates the order of the tools each round, each run into a fresh remote folder."""
    print(f"\n== tree {tree.name}: {tree.title}, {tree.total_bytes / 1e6:.1f} MB, --parallel {parallel}")
    timings = Timings(tree, parallel, {t: [] for t in tools}, {t: [] for t in tools})
    broken = set()
    for r in range(rounds):
        for tool in tools[r % len(tools):] + tools[:r % len(tools)]:
            if tool in broken:
                continue
            dest = f"{tree.name}-p{parallel}-r{r + 1}-{tool}"
            seconds, cpu, view, problems, text = run_checked(runner, tool, tree, dest, parallel)
            if problems:
                broken.add(tool)
                failures.append(f"tree {tree.name}, p{parallel}, {tool}, round {r + 1}: " + "; ".join(problems))
                print(f"  round {r + 1} {tool:13s} FAILED: {'; '.join(problems)}\n{tail(text)}")
                continue
            timings.seconds[tool].append(seconds)
            timings.cpu[tool].append(cpu)
            timings.server[tool] = view
            print(f"  round {r + 1} {tool:13s} {seconds:8.3f} s  {cpu:7.3f} s CPU   verified"
                  f"   (server: {view['sessions']} sessions, {view['commands']} commands)")
    return timings


def paired(ours, theirs):
    """Per-round ratios; none when a tool failed, since rounds then no longer pair up."""
    return [a / b for a, b in zip(ours, theirs)] if ours and len(ours) == len(theirs) else []


def print_times(sets):
    print("\n== wall time (median of rounds), throughput, client CPU time (user + system)")
    header = (f"{'tree':<32s} {'tool':<14s} {'median s':>9s} {'MB/s':>8s} {'min s':>8s} {'max s':>8s} "
              f"{'CPU s':>7s} {'rounds':>6s}")
    print(header)
    print("-" * len(header))
    for t in sets:
        for tool, times in t.seconds.items():
            if not times:
                print(f"{t.label:<32s} {tool:<14s} {'FAILED':>9s}")
                continue
            med = statistics.median(times)
            print(f"{t.label:<32s} {tool:<14s} {med:9.3f} {t.tree.total_bytes / 1e6 / med:8.1f} "
                  f"{min(times):8.3f} {max(times):8.3f} {statistics.median(t.cpu[tool]):7.3f} {len(times):6d}")


def ratios(t, ours, theirs):
    """Paired wall-time and CPU ratios of two tools in one set, or None when either was not run."""
    if ours not in t.seconds or theirs not in t.seconds:
        return None
    return {"wall": paired(t.seconds[ours], t.seconds[theirs]), "cpu": paired(t.cpu[ours], t.cpu[theirs])}


def print_ratios(sets):
    print("\n== paired ratios (median of per-round ratios; runs seconds apart share the machine's load)")
    for t in sets:
        for ours, theirs in PAIRS:
            if r := ratios(t, ours, theirs):
                print(f"  {t.label:<32s} {ours + '/' + theirs:<24s} wall time {median_or_dash(r['wall'])}   "
                      f"CPU {median_or_dash(r['cpu'])}" + ("" if r["wall"] else "   (a tool failed: no paired rounds)"))


def print_targets(sets, delayed):
    print("\n== targets (paired ratios)")
    for trees, over_link, ours, theirs, measure, limit in TARGETS:
        for t in (t for t in sets if over_link == delayed and t.tree.name in trees):
            r = ratios(t, ours, theirs)
            if r and r[measure]:
                value = statistics.median(r[measure])
                print(f"  {t.label:<32s} {measure:4s} {ours}/{theirs} <= {limit:.2f}: "
                      f"{'met' if value <= limit else 'NOT met'} ({value:.2f})")


def print_server_view(sets, rtt_ms):
    """Commands (requests) per file by verb; over a delayed link also round trips per file per connection:
    the median wall time in round trips, divided by the files each connection carries."""
    print("\n== the server's view (last verified round): sessions, logins, commands per file by verb")
    if rtt_ms:
        print(f"   round trips per file per connection = median wall time / {rtt_ms:.1f} ms / (files / connections)")
    for t in sets:
        files = len(t.tree.files)
        for tool, view in t.server.items():
            verbs = ", ".join(f"{v} {n / files:.2f}" for v, n in sorted(view["verbs"].items(), key=lambda kv: -kv[1]))
            line = (f"  {t.label:<32s} {tool:<14s} {view['sessions']:5d} sessions {view['logins']:5d} logins "
                    f"{view['commands'] / files:6.2f} commands/file")
            if rtt_ms:
                trips = statistics.median(t.seconds[tool]) * 1000 / rtt_ms / (files / t.parallel)
                line += f" {trips:6.2f} round trips/file/connection"
            print(line + f"\n      [{verbs}]")


class CountingProxy:
    """A TCP relay in front of the HTTP server that counts what the clients send through it: the bytes on the
    wire towards the server, headers and bodies, whatever the server's log makes of them."""

    def __init__(self, host, target_port):
        self.target = (host, target_port)
        self.listener = socket.create_server((host, 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.sent = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            threading.Thread(target=self.pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, False), daemon=True).start()

    def pump(self, src, dst, counted):
        try:
            while data := src.recv(1 << 16):
                if counted:
                    with self.lock:
                        self.sent += len(data)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


def wire_bytes(runner, tree, tools, parallel, failures):
    """One untimed run per tool through the counting relay: what crossed towards the server beyond the files."""
    print(f"\n== bytes on the wire towards the server, tree {tree.name} (one untimed run each, through a relay)")
    proxy = CountingProxy(runner.a.host, runner.a.http_port)
    saved = runner.http_url, runner.a.http_port
    runner.http_url, runner.a.http_port = f"http://{runner.a.host}:{proxy.port}", proxy.port
    try:
        for tool in tools:
            before = proxy.sent
            seconds, _, view, problems, _ = run_checked(runner, tool, tree, f"{tree.name}-wire-{tool}", parallel)
            if problems:
                failures.append(f"tree {tree.name}, bytes on the wire, {tool}: " + "; ".join(problems))
                continue
            sent = proxy.sent - before
            files = len(tree.files)
            refused = sum(n for verb, n in view["verbs"].items() if verb.endswith(" 401"))
            print(f"  {tool:<16s} {sent:>11,d} bytes = files {tree.total_bytes:,d} + {(sent - tree.total_bytes) / files:6.1f}"
                  f" per file (requests, headers); {refused} refused without the account")
    finally:
        runner.http_url, runner.a.http_port = saved
        proxy.close()


TIME_V_FIELDS = {"Maximum resident set size (kbytes)": "rss_kib", "Elapsed (wall clock) time (h:mm:ss or m:ss)": "wall"}


def parse_time_v(text):
    found = {}
    for line in text.splitlines():
        key, _, value = line.strip().rpartition(": ")
        if key in TIME_V_FIELDS:
            found[TIME_V_FIELDS[key]] = value
    return found


def memory_run(runner, tool, tree, dest, parallel, extra=(), check=True):
    """One run under /usr/bin/time -v: (peak RSS in KiB, seconds, CPU seconds, problems, output)."""
    wrap = ["/usr/bin/time", "-v"]
    if check:
        seconds, cpu, _, problems, text = run_checked(runner, tool, tree, dest, parallel, wrap=wrap, extra=extra)
    else:
        seconds, cpu, text, rc = runner.run(tool, tree, dest, parallel, wrap=wrap, extra=extra)
        runner.clear_remote(tool, dest)
        problems = [] if rc == 0 else [f"exit status {rc}"]
    return int(parse_time_v(text).get("rss_kib", 0)), seconds, cpu, problems, text


def memory_check(runner, trees, parallel):
    """Peak RSS, bytes per queued item, wall and CPU time of vxpublish and lftp on tree M at each size: the bytes
    per item are (peak RSS - the same tool's peak RSS on an empty folder) / files; time should grow linearly."""
    largest = trees[-1]
    print(f"\n== memory: empty files in folders of 1,000, peak RSS by /usr/bin/time -v, vxpublish target at most "
          f"{RSS_TARGET_MIB} MiB at {len(largest.files):,} files; bytes/item = (peak RSS - empty run's) / files")
    failures = []
    tools = [t for t in M_TOOLS if t in runner.a.tools]
    empty = Tree("M0", "empty folder", [], path=os.path.join(runner.work, "trees", "M0"))
    os.makedirs(empty.path, exist_ok=True)
    base = {}
    for tool in tools:
        base[tool], _, _, problems, text = memory_run(runner, tool, empty, f"M0-{tool}", parallel, check=False)
        print(f"  {tool:10s} {'empty':>9s}  peak RSS {base[tool] / 1024:7.1f} MiB")
        if problems:
            failures.append(f"memory, empty run, {tool}: " + "; ".join(problems))
            print(f"  FAILED: {'; '.join(problems)}\n{tail(text, 25)}")
    header = f"  {'tool':10s} {'files':>9s}  {'peak RSS':>12s} {'bytes/item':>10s} {'wall s':>8s} {'CPU s':>7s} " \
             f"{'ms/1k files':>11s}"
    print(header)
    for tool in tools:
        for tree in trees:
            files = len(tree.files)
            rss, seconds, cpu, problems, text = memory_run(runner, tool, tree, f"{tree.name}-{tool}", parallel)
            if problems:
                failures.append(f"memory {tree.name} {tool}: " + "; ".join(problems))
                print(f"  {tool:10s} {files:9,d}  FAILED: {'; '.join(problems)}\n{tail(text, 25)}")
                continue
            per_item = (rss - base.get(tool, 0)) * 1024 / files
            verdict = ""
            if tool == "vxpublish" and tree is largest:
                verdict = "  (target met)" if rss / 1024 <= RSS_TARGET_MIB else "  (target NOT met)"
            print(f"  {tool:10s} {files:9,d}  {rss / 1024:8.1f} MiB {per_item:10.0f} {seconds:8.2f} {cpu:7.2f} "
                  f"{seconds * 1000 / (files / 1000):11.1f}{verdict}   verified")
    if "vxpublish" in tools:
        rss, seconds, cpu, problems, text = memory_run(runner, "vxpublish", largest, "M-dryrun", parallel,
                                                       extra=["--dry-run"])
        print(f"  vxpublish --dry-run {len(largest.files):,} files: peak RSS {rss / 1024:.1f} MiB, {seconds:.2f} s, "
              f"{cpu:.2f} s CPU")
        if problems:
            failures.append("memory dry run: " + "; ".join(problems))
    return failures


# --- the re-run case ---------------------------------------------------------------------------------------


def touched_paths(tree):
    step = max(1, len(tree.files) // RERUN_TOUCHED)
    return [rel for rel, _ in tree.files[::step][:RERUN_TOUCHED]]


def touch_files(tree, generation, not_before):
    """Gives RERUN_TOUCHED files spread over the tree new content of a new size and a new time, and returns their
    paths. A new size, since a server that sets no file times (this one) leaves vxpublish only the size to compare;
    a time at least a second after `not_before` (the last upload), since lftp compares times to the second."""
    time.sleep(max(0.0, not_before + 1.5 - time.time()))
    picked = touched_paths(tree)
    rng = random.Random(generation)
    for rel in picked:
        full = os.path.join(tree.path, rel)
        size = os.path.getsize(full)
        content = rng.randbytes(size + 1)
        with open(full, "wb") as f:
            f.write(content)
        tree.digests[rel] = hashlib.sha256(content).hexdigest()
    return picked


def touch_times(tree, not_before):
    """Gives the files touch_files would pick a new time only, keeping their content."""
    time.sleep(max(0.0, not_before + 1.5 - time.time()))
    for rel in touched_paths(tree):
        os.utime(os.path.join(tree.path, rel))


def check_sent(runner, tool, view, expected, problems):
    """Adds a problem, with the server's STOR lines, when a run sent another number of files than expected."""
    sent = view["verbs"].get("STOR", 0)
    if sent != expected:
        lines = runner.log_lines(tool, "STOR")
        problems.append(f"sent {sent} files (STOR), expected {expected}; server log:\n      " +
                        "\n      ".join(lines[:12]) + ("\n      ..." if len(lines) > 12 else ""))
    return sent


def rerun_case(runner, tree, parallel, rounds, failures):
    """Per round and tool: publish the tree into a fresh folder (not timed), then time a second run over the
    unchanged tree and one after touching RERUN_TOUCHED files, both tools paired and their order alternating."""
    tools = [t for t in RERUN_TOOLS if t in runner.a.tools]
    phases = ("unchanged", "touched")
    expected = {"unchanged": 0, "touched": RERUN_TOUCHED}
    print(f"\n== re-run: tree {tree.name} ({tree.title}) published once, then again unchanged and after touching "
          f"{RERUN_TOUCHED} files, --parallel {parallel}; vxpublish --skip-unchanged, lftp mirror -R --only-newer")
    seconds = {p: {t: [] for t in tools} for p in phases}
    sent = {p: {t: [] for t in tools} for p in phases}
    broken = set()

    def one_run(tool, dest, label, want):
        result = run_verified(runner, tool, tree, dest, parallel, only_changed=True, out_name=f"{dest}-{label}")
        took, cpu, view, problems, text = result
        stors = check_sent(runner, tool, view, want, problems)
        if problems:
            broken.add(tool)
            failures.append(f"re-run {label}, {tool}, {dest}: " + "; ".join(problems))
            print(f"  {dest:22s} {label:9s} FAILED: {'; '.join(problems)}\n{tail(text)}")
        else:
            print(f"  {dest:22s} {label:9s} {took:8.3f} s  {cpu:7.3f} s CPU   verified   (server: "
                  f"{view['sessions']} sessions, {view['commands']} commands, {stors} STOR)")
        return took, stors

    for r in range(rounds):
        order = [t for t in tools[r % len(tools):] + tools[:r % len(tools)] if t not in broken]
        dests = {tool: f"{tree.name}-r{r + 1}-{tool}" for tool in order}
        for tool in order:
            one_run(tool, dests[tool], "first", len(tree.files))
        last_upload = time.time()
        for phase in phases:
            if phase == "touched":
                touch_files(tree, r + 1, last_upload)
            for tool in (t for t in order if t not in broken):
                took, stors = one_run(tool, dests[tool], phase, expected[phase])
                if tool not in broken:
                    seconds[phase][tool].append(took)
                    sent[phase][tool].append(stors)
        if r == 0:
            # Not timed, no target: what each tool makes of a new time on the same content.
            touch_times(tree, time.time())
            for tool in (t for t in order if t not in broken):
                _, _, view, problems, _ = run_verified(runner, tool, tree, dests[tool], parallel, only_changed=True,
                                                       out_name=f"{dests[tool]}-timeonly")
                print(f"  {dests[tool]:22s} time only: {RERUN_TOUCHED} files given a new time, same content: "
                      f"{view['verbs'].get('STOR', 0)} STOR" + (f" ({'; '.join(problems)})" if problems else ""))
        for tool in order:
            runner.clear_remote(tool, dests[tool])

    print(f"\n== re-run: wall time (median of rounds) and files sent (STOR in the server's log), tree {tree.name}")
    for phase in phases:
        for tool in tools:
            times = seconds[phase][tool]
            if not times:
                print(f"  {phase:9s} {tool:10s} FAILED")
                continue
            print(f"  {phase:9s} {tool:10s} {statistics.median(times):8.3f} s  min {min(times):.3f}  max "
                  f"{max(times):.3f}  STOR per run {sorted(set(sent[phase][tool]))}  rounds {len(times)}")
    if set(tools) != set(RERUN_TOOLS):
        return
    print("\n== re-run targets (paired ratio vxpublish/lftp, median of per-round ratios)")
    for phase, limit in RERUN_TARGETS:
        r = paired(seconds[phase]["vxpublish"], seconds[phase]["lftp"])
        if not r:
            print(f"  {phase:9s} <= {limit:.2f}: no paired rounds (a tool failed)")
            continue
        value = statistics.median(r)
        print(f"  {phase:9s} <= {limit:.2f}: {'met' if value <= limit else 'NOT met'} ({value:.2f}; per round "
              + " ".join(f"{x:.2f}" for x in r) + ")")


def memory_rerun(runner, tree, parallel):
    """Peak RSS of vxpublish --skip-unchanged on the many-files tree: a first publish, then a second run that must
    send nothing."""
    print(f"\n== re-run memory: {tree.title}, vxpublish --skip-unchanged, peak RSS by /usr/bin/time -v, target at "
          f"most {RERUN_RSS_TARGET_MIB} MiB for the second run")
    failures = []
    dest = tree.name
    for label, want in (("first", len(tree.files)), ("second", 0)):
        seconds, cpu, view, problems, text = run_verified(runner, "vxpublish", tree, dest, parallel,
                                                          wrap=["/usr/bin/time", "-v"], only_changed=True,
                                                          out_name=f"{dest}-{label}")
        stors = check_sent(runner, "vxpublish", view, want, problems)
        rss_mib = int(parse_time_v(text).get("rss_kib", 0)) / 1024
        verdict = ("met" if rss_mib <= RERUN_RSS_TARGET_MIB else "NOT met") if label == "second" else "no target"
        print(f"  {label:6s} run  peak RSS {rss_mib:7.1f} MiB ({verdict}), {seconds:8.2f} s, {cpu:7.2f} s CPU, "
              f"server: {view['sessions']} sessions, {view['commands']} commands, {stors} STOR"
              + ("" if problems else ", verified"))
        if problems:
            failures.append(f"re-run memory {label}: " + "; ".join(problems))
            print(f"  {label} FAILED: {'; '.join(problems)}\n{tail(text, 25)}")
            break
    runner.clear_remote("vxpublish", dest)
    return failures


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", required=True, type=int)
    p.add_argument("--http-port", type=int, default=0)
    p.add_argument("--user", required=True)
    p.add_argument("--ftps-port", type=int, default=0, help="the vsftpd that requires TLS")
    p.add_argument("--ca-file", default="", help="the CA (here the certificate itself) of the TLS vsftpd")
    p.add_argument("--sftp-port", type=int, default=0)
    p.add_argument("--known-hosts", default="", help="the private sshd's host key, for both SSH clients")
    p.add_argument("--s3-endpoint", default="", help="the object store (its key pair in S3_ACCESS_KEY, S3_SECRET_KEY)")
    p.add_argument("--s3-bucket", default="")
    p.add_argument("--s3-dir", default="", help="the store fixture's folder (its config and logs)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--trees", default="A,B,C,M")
    p.add_argument("--tools", default=",".join(FTP_TOOLS))
    p.add_argument("--parallel", default="5")
    p.add_argument("--vxpublish", default="vxpublish")
    p.add_argument("--netns", default="", help="network namespace the clients run in")
    p.add_argument("--rtt-ms", type=float, default=0, help="measured round trip to the servers")
    p.add_argument("--timeout", type=float, default=900, help="seconds one run may take")
    p.add_argument("--quick", action="store_true")
    a = p.parse_args()
    a.trees = [n.strip().upper() for n in a.trees.split(",") if n.strip()]
    a.tools = [t.strip() for t in a.tools.split(",") if t.strip()]
    a.parallel = [int(n) for n in a.parallel.split(",")]
    bad = [n for n in a.trees if n not in TREES and n != "R"] + [t for t in a.tools if t not in FTP_TOOLS + AC_TOOLS + S3_TOOLS]
    if bad:
        sys.exit(f"compare_run.py: unknown tree or tool: {', '.join(bad)}")
    if any(t in HTTP_TOOLS for t in a.tools) and not a.http_port:
        sys.exit("compare_run.py: the HTTP tools need --http-port")
    if any(t in S3_TOOLS for t in a.tools) and not (a.s3_endpoint and a.s3_bucket and a.s3_dir):
        sys.exit("compare_run.py: the object-store tools need --s3-endpoint, --s3-bucket and --s3-dir")
    if any(t.endswith("-ftps") for t in a.tools) and not (a.ftps_port and a.ca_file):
        sys.exit("compare_run.py: the FTPS tools need --ftps-port and --ca-file")
    if any(t.endswith("-sftp") for t in a.tools) and not (a.sftp_port and a.known_hosts):
        sys.exit("compare_run.py: the SFTP tools need --sftp-port and --known-hosts")
    return a


def main():
    a = parse_args()
    runner = Runner(a)
    trees = []
    # The re-run case works on trees A and M, in folders of their own: it changes files of A.
    for name in a.trees + (["RA", "RM"] if "R" in a.trees else []):
        if name == "R":
            continue
        # Tree M comes in each of its sizes, the largest last.
        sizes = (M_QUICK_SIZES if a.quick else M_SIZES) if name == "M" else (0,)
        for size in sizes:
            tree = TREES[name[-1]](a.quick, size) if size else TREES[name[-1]](a.quick)
            tree.name = f"M{size // 1000}k" if size else name
            start = time.perf_counter()
            make_tree(tree, os.path.join(a.work, "trees"))
            print(f"made tree {tree.name}: {tree.title} ({time.perf_counter() - start:.1f} s)")
            trees.append(tree)

    failures = []
    sets = [time_tree(runner, tree, tools_for(tree, a.tools), parallel, a.rounds, failures)
            for parallel in a.parallel for tree in trees if tree.name in ("A", "B", "C") and tools_for(tree, a.tools)]
    if sets:
        print_times(sets)
        print_ratios(sets)
        print_targets(sets, bool(a.netns))
        print_server_view(sets, a.rtt_ms)
    # The relay runs beside this script, which a delayed link's namespaces keep apart from both sides.
    basic = [t for t in BASIC_TOOLS if t in a.tools] if not a.netns else []
    for tree in (t for t in trees if t.name == "A" and basic):
        wire_bytes(runner, tree, basic, a.parallel[0], failures)
    if any(t in S3_TOOLS for t in a.tools):
        s3_sets = [s3_case(runner, tree, parallel, a.rounds, failures)
                   for parallel in a.parallel for tree in trees if tree.name in S3_TREES]
        if s3_sets:
            print_s3(s3_sets)
    mem = [t for t in trees if re.fullmatch(r"M\d+k", t.name)]
    if mem and any(t in a.tools for t in M_TOOLS):
        failures += memory_check(runner, mem, a.parallel[0])
    for tree in trees:
        if tree.name == "RA" and any(t in a.tools for t in RERUN_TOOLS):
            rerun_case(runner, tree, a.parallel[0], a.rounds, failures)
        if tree.name == "RM" and "vxpublish" in a.tools:
            failures += memory_rerun(runner, tree, a.parallel[0])

    if failures:
        print("\n!! FAILURES:\n" + "\n".join("  " + f for f in failures))
        sys.exit(1)
    print("\nall uploads verified")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)  # compare.sh cleans up
