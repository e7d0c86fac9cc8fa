#!/usr/bin/python3
"""The timed part of bench/compare.sh: makes the trees, runs each tool into a fresh remote folder,
checks what arrived by sha256, and prints medians, throughput and paired ratios.

Started by compare.sh with a running server; it reads what the server stored straight from the
account's root folder (WORK/ftproot), so the check sees the bytes on disk, not another client's view.
"""

import argparse
import hashlib
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

KIB = 1024
MIB = 1024 * KIB
RSS_TARGET_MIB = 200
RUN_TIMEOUT_S = 1800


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
    return Tree("C", f"{count} x {size // MIB} MiB", files, block_size=65536)


def tree_m(quick):
    count = 10_000 if quick else 100_000
    files = [(f"m{i // 1000:03d}/e{i:06d}", 0) for i in range(count)]
    return Tree("M", f"{count} empty files", files)


TREES = {"A": tree_a, "B": tree_b, "C": tree_c, "M": tree_m}


def make_tree(tree, root):
    tree.path = os.path.join(root, tree.name)
    rng = random.Random(ord(tree.name))  # fixed content: every run uploads the same bytes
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

CMD_RE = re.compile(r'FTP command: Client "[^"]*", "([A-Za-z]+)')


class ServerLog:
    def __init__(self, path):
        self.path = path
        self.offset = 0

    def mark(self):
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def since_mark(self):
        """Sessions, logins and commands by verb since the last mark."""
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            text = f.read().decode("utf-8", "replace")
        verbs = {}
        for m in CMD_RE.finditer(text):
            verb = m.group(1).upper()
            verbs[verb] = verbs.get(verb, 0) + 1
        return {
            "sessions": text.count("CONNECT: Client"),
            "logins": text.count("OK LOGIN"),
            "commands": sum(verbs.values()),
            "verbs": verbs,
        }


# --- the tools ---------------------------------------------------------------------------------------------


class Runner:
    def __init__(self, args):
        self.a = args
        self.work = args.work
        self.ftproot = os.path.join(args.work, "ftproot")
        self.password_file = os.path.join(args.work, "password")
        self.netrc = os.path.join(args.work, "netrc")
        self.lftp_home = os.path.join(args.work, "lftphome")
        os.makedirs(self.lftp_home, exist_ok=True)
        shutil.copy(self.netrc, os.path.join(self.lftp_home, ".netrc"))
        os.chmod(os.path.join(self.lftp_home, ".netrc"), 0o600)
        self.base_url = f"ftp://{args.user}@127.0.0.1:{args.port}"
        self.log = ServerLog(os.path.join(args.work, "logs", "vsftpd.log"))

    def command(self, tool, tree, dest):
        if tool == "vxpublish":
            cmd = [self.a.vxpublish, "--parallel", "5", "--password-file", self.password_file, "--quiet",
                   "--no-progress", "--no-netrc"]
            if tree.block_size:
                cmd += ["--block-size", str(tree.block_size)]
            return cmd + [tree.path, f"{self.base_url}/{dest}"], None
        if tool == "lftp":
            # The account comes from $HOME/.netrc; TLS is off since the server offers none.
            script = f"set ftp:ssl-allow no; set cmd:fail-exit yes; mirror -R --parallel=5 {tree.path} {dest}; quit"
            return ["lftp", "-e", script, self.base_url], {"HOME": self.lftp_home}
        if tool == "curl":
            # One process, one connection: every file is a -T/URL pair of one config file, so curl reuses
            # its logged-in control connection and changes directory only where the folder changes.
            # PASV rather than EPSV: this curl (7.88) at times stalls a whole second after an EPSV reply.
            config = os.path.join(self.work, f"curl-{dest}.conf")
            with open(config, "w") as f:
                f.write(f'netrc-file = "{self.netrc}"\nftp-create-dirs\ndisable-epsv\nsilent\nshow-error\n')
                for rel, _ in sorted(tree.files):
                    f.write(f'upload-file = "{os.path.join(tree.path, rel)}"\n')
                    f.write(f'url = "ftp://127.0.0.1:{self.a.port}/{dest}/{rel}"\n')
            return ["curl", "--disable", "--config", config], None
        raise ValueError(tool)

    def run(self, tool, tree, dest, wrap=(), extra=()):
        """Runs one tool once; returns (seconds, CPU seconds of the tool, output text, return code)."""
        cmd, env_extra = self.command(tool, tree, dest)
        cmd = cmd[:1] + list(extra) + cmd[1:]
        env = dict(os.environ, **(env_extra or {}))
        out_path = os.path.join(self.work, "logs", f"{dest}.out")
        self.log.mark()
        with open(out_path, "w") as out:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            try:
                rc = subprocess.run(list(wrap) + cmd, stdout=out, stderr=subprocess.STDOUT, env=env,
                                    stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT_S).returncode
            except subprocess.TimeoutExpired:
                rc = "timeout"
            seconds = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        with open(out_path, errors="replace") as f:
            text = f.read()
        return seconds, cpu, text, rc

    def clear_remote(self, dest):
        shutil.rmtree(os.path.join(self.ftproot, dest), ignore_errors=True)
        os.sync()  # write-back of one run must not bill the next


def tail(text, lines=15):
    return "\n".join("    " + line for line in text.rstrip().splitlines()[-lines:])


def fmt_ratio(values):
    return f"{statistics.median(values):.2f}" if values else "-"


def time_trees(runner, trees, tools, rounds):
    """Alternates the tools each round; returns {tree: {tool: [seconds]}} and the failures."""
    results, cpu_times, failures, server = {}, {}, [], {}
    for tree in trees:
        print(f"\n== tree {tree.name}: {tree.title}, {tree.total_bytes / 1e6:.1f} MB")
        results[tree.name] = {tool: [] for tool in tools}
        cpu_times[tree.name] = {tool: [] for tool in tools}
        broken = set()
        for r in range(rounds):
            order = tools[r % len(tools):] + tools[:r % len(tools)]
            for tool in order:
                if tool in broken:
                    continue
                dest = f"{tree.name}-r{r + 1}-{tool}"
                seconds, cpu, text, rc = runner.run(tool, tree, dest)
                view = runner.log.since_mark()
                problems = [] if rc == 0 else [f"exit status {rc}"]
                if rc == 0:
                    problems = verify(tree, os.path.join(runner.ftproot, dest))
                if problems:
                    broken.add(tool)
                    failures.append(f"tree {tree.name}, {tool}, round {r + 1}: " + "; ".join(problems))
                    print(f"  round {r + 1} {tool:9s} FAILED: {'; '.join(problems)}\n{tail(text)}")
                else:
                    results[tree.name][tool].append(seconds)
                    cpu_times[tree.name][tool].append(cpu)
                    server[(tree.name, tool)] = view
                    print(f"  round {r + 1} {tool:9s} {seconds:8.3f} s  {cpu:7.3f} s CPU   verified"
                          f"   (server: {view['sessions']} sessions, {view['commands']} commands)")
                runner.clear_remote(dest)
    return results, cpu_times, failures, server


def print_times(trees, results, cpu_times, tools, server):
    print("\n== wall time (median of rounds), throughput, paired ratios (median of per-round ratios)")
    header = (f"{'tree':<28s} {'tool':<10s} {'median s':>9s} {'MB/s':>8s} {'min s':>8s} {'max s':>8s} "
              f"{'CPU s':>7s} {'rounds':>6s}")
    print(header)
    print("-" * len(header))
    for tree in trees:
        for tool in tools:
            times = results[tree.name][tool]
            if not times:
                print(f"{tree.name + ' ' + tree.title:<28s} {tool:<10s} {'FAILED':>9s}")
                continue
            med = statistics.median(times)
            print(f"{tree.name + ' ' + tree.title:<28s} {tool:<10s} {med:9.3f} {tree.total_bytes / 1e6 / med:8.1f} "
                  f"{min(times):8.3f} {max(times):8.3f} {statistics.median(cpu_times[tree.name][tool]):7.3f} "
                  f"{len(times):6d}")
    if "vxpublish" in tools:
        print()
        for tree in trees:
            vx = results[tree.name]["vxpublish"]
            for other in (t for t in tools if t != "vxpublish"):
                theirs = results[tree.name][other]
                ratios = [a / b for a, b in zip(vx, theirs)] if len(vx) == len(theirs) else []
                print(f"tree {tree.name}: vxpublish/{other:<5s} wall-time ratio {fmt_ratio(ratios)}"
                      + ("" if ratios else "   (a tool failed: no paired rounds)"))
        # The verdicts use the paired ratio: runs seconds apart share the machine's load.
        for name, goal in (("A", "wall time at most lftp's"), ("C", "throughput at least lftp's")):
            runs = results.get(name)
            if runs and "lftp" in tools and runs["vxpublish"] and len(runs["vxpublish"]) == len(runs["lftp"]):
                ratio = statistics.median(a / b for a, b in zip(runs["vxpublish"], runs["lftp"]))
                print(f"target {name} ({goal}): {'met' if ratio <= 1 else 'NOT met'} (paired ratio {ratio:.2f})")
    print("\n== the server's view (last verified round): sessions, logins, commands per file")
    for (name, tool), view in sorted(server.items()):
        files = len(next(t for t in trees if t.name == name).files)
        verbs = ", ".join(f"{v} {n}" for v, n in sorted(view["verbs"].items(), key=lambda kv: -kv[1]))
        print(f"  {name} {tool:<9s} {view['sessions']:5d} sessions {view['logins']:5d} logins "
              f"{view['commands'] / files:6.2f} commands/file   [{verbs}]")


TIME_V_FIELDS = {"Maximum resident set size (kbytes)": "rss_kib", "Elapsed (wall clock) time (h:mm:ss or m:ss)": "wall"}


def parse_time_v(text):
    found = {}
    for line in text.splitlines():
        key, _, value = line.strip().rpartition(": ")
        if key in TIME_V_FIELDS:
            found[TIME_V_FIELDS[key]] = value
    return found


def memory_check(runner, tree):
    """Peak RSS of vxpublish on the many-files tree: a dry run, then a real publish."""
    print(f"\n== memory: {tree.title}, peak RSS by /usr/bin/time -v, target under {RSS_TARGET_MIB} MiB")
    failures = []
    for label, extra in (("dry run", ["--dry-run"]), ("publish", [])):
        dest = f"M-{label.replace(' ', '')}"
        seconds, cpu, text, rc = runner.run("vxpublish", tree, dest, wrap=["/usr/bin/time", "-v"], extra=extra)
        view = runner.log.since_mark()
        stats = parse_time_v(text)
        problems = [] if rc == 0 else [f"exit status {rc}"]
        if rc == 0 and not extra:
            problems = verify(tree, os.path.join(runner.ftproot, dest))
        rss_mib = int(stats.get("rss_kib", 0)) / 1024
        verdict = "under target" if rss_mib < RSS_TARGET_MIB else "OVER target"
        print(f"  {label:8s} peak RSS {rss_mib:7.1f} MiB ({verdict}), {seconds:8.2f} s, {cpu:7.2f} s CPU, "
              f"server: {view['sessions']} sessions, {view['commands']} commands"
              + ("" if problems else ("" if extra else ", verified")))
        if problems:
            failures.append(f"memory {label}: " + "; ".join(problems))
            print(f"  {label} FAILED: {'; '.join(problems)}\n{tail(text, 25)}")
        runner.clear_remote(dest)
    return failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--port", required=True, type=int)
    p.add_argument("--user", required=True)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--trees", default="A,B,C,M")
    p.add_argument("--tools", default="vxpublish,lftp,curl")
    p.add_argument("--vxpublish", default="vxpublish")
    p.add_argument("--quick", action="store_true")
    a = p.parse_args()

    names = [n.strip().upper() for n in a.trees.split(",") if n.strip()]
    tools = [t.strip() for t in a.tools.split(",") if t.strip()]
    bad = [n for n in names if n not in TREES] + [t for t in tools if t not in ("vxpublish", "lftp", "curl")]
    if bad:
        sys.exit(f"compare_run.py: unknown tree or tool: {', '.join(bad)}")

    runner = Runner(a)
    trees = []
    for name in names:
        tree = TREES[name](a.quick)
        start = time.perf_counter()
        make_tree(tree, os.path.join(a.work, "trees"))
        print(f"made tree {name}: {tree.title} ({time.perf_counter() - start:.1f} s)")
        trees.append(tree)

    timed = [t for t in trees if t.name != "M"]
    failures = []
    if timed:
        results, cpu_times, failed, server = time_trees(runner, timed, tools, a.rounds)
        failures += failed
        print_times(timed, results, cpu_times, tools, server)
    mem = next((t for t in trees if t.name == "M"), None)
    if mem and "vxpublish" in tools:
        failures += memory_check(runner, mem)

    if failures:
        print("\n!! FAILURES:\n" + "\n".join("  " + f for f in failures))
        sys.exit(1)
    print("\nall uploads verified")


if __name__ == "__main__":
    main()
