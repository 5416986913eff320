#!/usr/bin/env python3
"""A data DVD written through the real daemon against bare genisoimage: a
tree is uploaded once; each round the daemon writes it to a blank virtual
DVD+R (burnSession: growisofs running the server's mkisofs and writing the
image onto the virtual disc), and genisoimage alone makes the same image
with the same arguments into /dev/null. The order alternates between rounds.
Prints both times, their ratio (goal >= 0.9) and the daemon's peak resident
memory.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: dvdwrite.py TREE_DIR [rounds]
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cdwrite"))
from cdwrite import (alternate, configure, direct_round, harness, peak_rss_kb, server_args, sim,  # noqa: E402
                     tree_files, upload_bench_session)

# growisofs's own options; everything else it hands to mkisofs.
GROWISOFS_ONLY = ("-Z", "-M")


def mkisofs_part(args):
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in GROWISOFS_ONLY:
            skip = True
            continue
        if a.startswith(("-use-the-force-luke", "-speed=")) or a == "-dry-run":
            continue
        out.append(a)
    return out


def daemon_round(client, scratch):
    sim(scratch, "insert", 0, "DVD+R")
    assert client.command("openSession bench").ok
    assert client.command("setRockRidge").ok
    assert client.command("setMedium DVD+R").ok
    start = time.monotonic()
    client.send_line("burnSession")
    writing = None
    lines = []
    while True:
        line = client.read_line()
        if line is None:
            raise SystemExit("the daemon closed the connection")
        lines.append(line)
        if line == "HINT growisofs started":
            writing = time.monotonic()
        if line.startswith(("OK", "ERR")):
            break
    end = time.monotonic()
    if line != "OK cdrecord success":
        raise SystemExit("burnSession: %s\n%s" % (line, "\n".join(lines[-20:])))
    return end - start, end - writing


def pipeline_round(scratch, growisofs_args, tree, genisoimage):
    """The same growisofs run without the daemon."""
    sim(scratch, "insert", 0, "DVD+R")
    env = dict(os.environ, PYRELLE_SIM_DIR=scratch.simdir, MKISOFS=genisoimage)
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        subprocess.run([os.path.join(harness.HELPERS, "growisofs-dummy")] + growisofs_args, cwd=tree,
                       stdout=null, stderr=null, env=env, check=True)
    return time.monotonic() - start


def main():
    tree = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    size = sum(os.path.getsize(p) for _, p in tree_files(tree))
    scratch = harness.Scratch("pyrelle-bench-dvdwrite-")
    try:
        genisoimage = configure(scratch, 5000, 9000)
        sim(scratch, "create", "dvd")
        daemon = harness.Daemon(scratch)
        try:
            if not daemon.wait_listening():
                raise SystemExit("the daemon does not listen:\n" + daemon.output())
            client = daemon.native(timeout=900)
            client.greeting()
            upload_bench_session(client, tree, size)
            found = {}

            def daemon_step():
                s, w = daemon_round(client, scratch)
                found.setdefault("gargs", server_args(daemon.output(), "growisofs-dummy"))
                return {"daemon": s, "writing": w}
            steps = [daemon_step,
                     lambda: {"direct": direct_round(mkisofs_part(found["gargs"]), tree)},
                     lambda: {"pipeline": pipeline_round(scratch, found["gargs"], tree, genisoimage)}]
            best = alternate(rounds, steps, lambda i, t: print(
                "round %d: genisoimage to /dev/null %.2f s, growisofs-dummy alone %.2f s, "
                "burnSession %.2f s (writing %.2f s)" % (i + 1, t["direct"], t["pipeline"], t["daemon"], t["writing"])))
            args = mkisofs_part(found["gargs"])
            best_direct, best_daemon = best["direct"], best["daemon"]
            rss = peak_rss_kb(daemon.proc.pid)
            client.command("quit")
            client.close()
            print("tree: %.0f MB in %d files" % (size / 1e6, sum(1 for _ in tree_files(tree))))
            print("genisoimage %s" % " ".join(args))
            print("genisoimage to /dev/null: %.2f s (%.0f MB/s)" % (best_direct, size / 1e6 / best_direct))
            print("burnSession, DVD+R:       %.2f s (%.0f MB/s)" % (best_daemon, size / 1e6 / best_daemon))
            print("  of which writing:       %.2f s (%.0f MB/s)" % (best["writing"], size / 1e6 / best["writing"]))
            print("growisofs-dummy alone:    %.2f s (%.0f MB/s), the same run without the daemon"
                  % (best["pipeline"], size / 1e6 / best["pipeline"]))
            print("ratio direct/daemon:      %.3f (goal >= 0.9)" % (best_direct / best_daemon))
            print("ratio growisofs alone/through the daemon (writing): %.3f" % (best["pipeline"] / best["writing"]))
            print("daemon peak resident memory: %.1f MB" % (rss / 1024))
        finally:
            daemon.stop()
    finally:
        scratch.cleanup()


if __name__ == "__main__":
    main()
