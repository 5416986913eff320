#!/usr/bin/env python3
"""A data CD written on the fly through the real daemon against bare
genisoimage: a 600 MB tree (many small files and a few large ones) is
uploaded once; each round the daemon writes it to a blank virtual CD-R
(burnSession: image size, disc checks, genisoimage piped into the
simulation's recorder), and genisoimage alone makes the same image with the
same arguments into /dev/null. The order alternates between rounds. Prints
both times, their ratio (goal >= 0.9), the throughput of the pipe and the
daemon's peak resident memory.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: cdwrite.py TREE_DIR [rounds]
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "client"))
import pyrelle_harness as harness  # noqa: E402
from pyrelle_client import encode_argument  # noqa: E402

GENISOIMAGE = "genisoimage"


def tree_files(root):
    for base, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(base, name)
            yield os.path.relpath(path, root), path


def sim(scratch, *args):
    env = dict(os.environ, PYRELLE_SIM_DIR=scratch.simdir)
    subprocess.run([os.path.join(harness.HELPERS, "pyrelle-sim")] + [str(a) for a in args], env=env, check=True,
                   stdout=subprocess.DEVNULL)


def direct_round(args, tree):
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        subprocess.run([GENISOIMAGE] + args, cwd=tree, stdout=null, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def daemon_round(client, scratch):
    sim(scratch, "insert", 0, "CD-R")
    assert client.command("openSession bench").ok
    assert client.command("setRockRidge").ok
    assert client.command("setCloseCD").ok
    start = time.monotonic()
    reply = client.command("burnSession")
    seconds = time.monotonic() - start
    if not reply.ok:
        raise SystemExit("burnSession: %s\n%s" % (reply.final, "\n".join(reply.lines[-20:])))
    return seconds


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def server_mkisofs_args(log):
    """The arguments of the daemon's last on-the-fly genisoimage, from its log."""
    lines = log.split("\n")
    runs = []
    for i, line in enumerate(lines):
        if "Process: <" in line and GENISOIMAGE in line:
            args = []
            for follow in lines[i + 1:]:
                if ": <" not in follow or "Process: <" in follow:
                    break
                args.append(follow.split(": <", 1)[1][:-1])
            runs.append(args)
    real = [a for a in runs if "-print-size" not in a]
    return real[-1]


def main():
    tree = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    size = sum(os.path.getsize(p) for _, p in tree_files(tree))
    scratch = harness.Scratch("pyrelle-bench-cdwrite-")
    try:
        lines = scratch.tool_lines()
        genisoimage = subprocess.run(["which", GENISOIMAGE], stdout=subprocess.PIPE, text=True).stdout.strip()
        lines.update(mkisofsInternalPath=genisoimage, mkisofsPath=genisoimage)
        scratch.write_config(maxMBytesPerSession="2000", maxMBytesInSpoolDir="4000", logLevel="4",
                             ejectOnReservation="off", ejectOnDone="off", **lines)
        scratch.write_root_config()
        open(os.path.join(scratch.confdir, "accounts"), "w").close()
        daemon = harness.Daemon(scratch)
        try:
            if not daemon.wait_listening():
                raise SystemExit("the daemon does not listen:\n" + daemon.output())
            client = daemon.native(timeout=900)
            client.greeting()
            assert client.command("newSession bench").ok
            print("uploading %.0f MB ..." % (size / 1e6))
            for rel, path in tree_files(tree):
                with open(path, "rb") as f:
                    data = f.read()
                reply = client.upload("putFile %s %d 644 0" % (encode_argument(rel, 1), len(data)), data)
                if reply.final != "OK file stored":
                    raise SystemExit("putFile %s: %s" % (rel, reply.final))
            assert client.command("closeSession").ok
            best_direct = best_daemon = None
            args = None
            for i in range(rounds):
                if i % 2 == 0:
                    s = daemon_round(client, scratch)
                    args = server_mkisofs_args(daemon.output())
                    d = direct_round(args, tree)
                else:
                    d = direct_round(args, tree)
                    s = daemon_round(client, scratch)
                print("round %d: genisoimage to /dev/null %.2f s, burnSession to a virtual CD-R %.2f s" % (i + 1, d, s))
                best_direct = d if best_direct is None else min(best_direct, d)
                best_daemon = s if best_daemon is None else min(best_daemon, s)
            rss = peak_rss_kb(daemon.proc.pid)
            client.command("quit")
            client.close()
            print("tree: %.0f MB in %d files" % (size / 1e6, sum(1 for _ in tree_files(tree))))
            print("genisoimage %s" % " ".join(args))
            print("genisoimage to /dev/null:     %.2f s (%.0f MB/s)" % (best_direct, size / 1e6 / best_direct))
            print("burnSession, on the fly:      %.2f s (%.0f MB/s)" % (best_daemon, size / 1e6 / best_daemon))
            print("ratio direct/daemon:          %.3f (goal >= 0.9)" % (best_direct / best_daemon))
            print("daemon peak resident memory:  %.1f MB" % (rss / 1024))
        finally:
            daemon.stop()
    finally:
        scratch.cleanup()


if __name__ == "__main__":
    main()
