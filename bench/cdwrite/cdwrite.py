#!/usr/bin/env python3
"""A data CD written on the fly through the real daemon against bare
genisoimage piped into the simulation's recorder with the same arguments:
a 600 MB tree (many small files and a few large ones) is uploaded once;
each round the daemon writes it to a blank virtual CD-R (burnSession: image
size, disc checks, genisoimage piped into the simulation's recorder), the
bare pipe writes it without the daemon, and genisoimage alone makes the
same image into /dev/null. The order alternates between rounds, and every
step starts with the page cache's dirty pages written out; a step that
writes a disc also finds as much memory as it may fill just touched and
freed (see settle), so that none pays for the image another wrote or for
memory the host took back. Prints the
best times, the phases of the burn before its write, the median of the
rounds' ratios of the bare pipe to the write and to the whole burnSession
(goal >= 0.9) with their range, and the daemon's peak resident memory.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers),
PYRELLE_BENCH_NO_SUM=1 (the image goes to the recorder without the receipt's
sum, for its cost).
Usage: cdwrite.py TREE_DIR [rounds]
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "client"))
sys.path.insert(0, os.path.join(HERE, ".."))
import prepare  # noqa: E402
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


# Bytes a timed step may newly fill in memory (the image on the virtual
# disc, the page cache of what it reads): set to the tree's size.
FILL = [0]


def settle():
    """The bare pipe and the daemon alike start with memory prepared: see
    prepare.settle."""
    prepare.settle(FILL[0])


def insert_blank(scratch, medium):
    """A blank disc of medium in drive 0. The image of the disc before is
    removed, and the file system frees (and discards) its blocks at its next
    commit: done here, before the clock starts, not in the write timed next."""
    sim(scratch, "insert", 0, medium)
    settle()


def direct_round(args, tree):
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        subprocess.run([GENISOIMAGE] + args, cwd=tree, stdout=null, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


# The hints that end the burn's phases before the write: the writer is
# reserved, then the disc in it is checked.
PHASE_HINTS = (("reserved", "HINT writer reserved"), ("detected", "HINT CD detected"))


def daemon_round(client, scratch, medium="CD-R", options=("setRockRidge", "setCloseCD"),
                 started="HINT cdrecord started", opening=("openSession bench",), phases=None):
    """Seconds of the whole burnSession and of its write (from the started
    hint), onto a blank virtual disc of medium in drive 0; opening: the
    commands that make the session to burn. phases, when given, gets the
    seconds from the command to each of PHASE_HINTS."""
    insert_blank(scratch, medium)
    for command in tuple(opening) + tuple(options):
        reply = client.command(command)
        if not reply.ok:
            raise SystemExit("%s: %s" % (command, reply.final))
    start = time.monotonic()
    client.send_line("burnSession")
    writing = None
    lines = []
    while True:
        line = client.read_line()
        if line is None:
            raise SystemExit("the daemon closed the connection")
        lines.append(line)
        for name, hint in PHASE_HINTS:
            if phases is not None and line == hint and name not in phases:
                phases[name] = time.monotonic() - start
        if line == started:
            writing = time.monotonic()
        if line.startswith(("OK", "ERR")):
            break
    end = time.monotonic()
    if line != "OK cdrecord success":
        raise SystemExit("burnSession: %s\n%s" % (line, "\n".join(lines[-20:])))
    return end - start, end - writing


def pipeline_round(scratch, mkisofs_args, cdrecord_args, tree):
    """genisoimage piped straight into the simulation's recorder, without the daemon."""
    insert_blank(scratch, "CD-R")
    env = dict(os.environ, PYRELLE_SIM_DIR=scratch.simdir)
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        maker = subprocess.Popen([GENISOIMAGE] + mkisofs_args, cwd=tree, stdout=subprocess.PIPE, stderr=null)
        recorder = subprocess.run([os.path.join(harness.HELPERS, "cdrecord-dummy")] + cdrecord_args,
                                  stdin=maker.stdout, stdout=null, stderr=null, env=env)
        maker.stdout.close()
        maker.wait()
    if recorder.returncode != 0:
        raise SystemExit("cdrecord-dummy failed: %d" % recorder.returncode)
    return time.monotonic() - start


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def server_args(log, program):
    """The arguments of the daemon's last run of program (not a size probe), from its log."""
    lines = log.split("\n")
    runs = []
    for i, line in enumerate(lines):
        if "Process: <" in line and program in line:
            args = []
            for follow in lines[i + 1:]:
                if ": <" not in follow or "Process: <" in follow:
                    break
                args.append(follow.split(": <", 1)[1][:-1])
            runs.append(args)
    real = [a for a in runs if "-print-size" not in a]
    return real[-1]


def configure(scratch, session_mb, spool_mb):
    """A simulation daemon's files whose mkisofs is the real genisoimage; returns its path."""
    lines = scratch.tool_lines()
    genisoimage = subprocess.run(["which", GENISOIMAGE], stdout=subprocess.PIPE, text=True).stdout.strip()
    lines.update(mkisofsInternalPath=genisoimage, mkisofsPath=genisoimage)
    if os.environ.get("PYRELLE_BENCH_NO_SUM"):
        # The receipt's image sum off: what summing the image on its way costs.
        lines.update(imageSumPath="")
    scratch.write_config(maxMBytesPerSession=str(session_mb), maxMBytesInSpoolDir=str(spool_mb), logLevel="4",
                         ejectOnReservation="off", ejectOnDone="off", **lines)
    scratch.write_root_config()
    open(os.path.join(scratch.confdir, "accounts"), "w").close()
    return genisoimage


def upload_bench_session(client, tree, size):
    """The tree as the closed session "bench", one putFile per file."""
    assert client.command("newSession bench").ok
    print("uploading %.0f MB ..." % (size / 1e6))
    for rel, path in tree_files(tree):
        with open(path, "rb") as f:
            data = f.read()
        reply = client.upload("putFile %s %d 644 0" % (encode_argument(rel, 1), len(data)), data)
        if reply.final != "OK file stored":
            raise SystemExit("putFile %s: %s" % (rel, reply.final))
    assert client.command("closeSession").ok


def alternate(rounds, steps, report):
    """Runs the steps (each returning name -> seconds) in their order in even
    rounds and backwards in odd ones, so that neither side always finds the
    page cache warm; reports each round and returns the times of every
    round, one dictionary per round."""
    rounds_done = []
    for i in range(rounds):
        times = {}
        for step in (steps if i % 2 == 0 else list(reversed(steps[1:])) + steps[:1]):
            # A step that writes a disc settles after removing the last one (insert_blank).
            os.sync()
            times.update(step())
        report(i, times)
        rounds_done.append(times)
    return rounds_done


class Kind:
    """What sets a write benchmark apart: the daemon's tool whose arguments
    are taken, the arguments genisoimage gets alone, the run without the
    daemon, and the words of the report."""

    def __init__(self, name, limits, drives, tools, mkisofs_args, pipeline, burn_label, pipe_label, pipe_ratio):
        self.name, self.limits, self.drives, self.tools = name, limits, drives, tools
        self.mkisofs_args, self.pipeline = mkisofs_args, pipeline
        self.burn_label, self.pipe_label, self.pipe_ratio = burn_label, pipe_label, pipe_ratio


def run_benchmark(kind, tree, rounds, daemon_round):
    """Uploads tree once, then alternates burnSession through the daemon,
    genisoimage alone into /dev/null and the run without the daemon; prints
    the best of each and their ratios."""
    size = sum(os.path.getsize(p) for _, p in tree_files(tree))
    FILL[0] = size
    scratch = harness.Scratch("pyrelle-bench-%s-" % kind.name)
    try:
        genisoimage = configure(scratch, *kind.limits)
        if kind.drives:
            sim(scratch, "create", *kind.drives)
        daemon = harness.Daemon(scratch)
        try:
            if not daemon.wait_listening():
                raise SystemExit("the daemon does not listen:\n" + daemon.output())
            client = daemon.native(timeout=900)
            client.greeting()
            upload_bench_session(client, tree, size)
            os.sync()
            found = {}

            def daemon_step():
                marks = {}
                s, w = daemon_round(client, scratch, phases=marks)
                for tool in kind.tools:
                    found.setdefault(tool, server_args(daemon.output(), tool))
                # What of the size walk the disc checks did not hide lies
                # between the disc's detection and the write's start.
                return {"daemon": s, "writing": w, "reservation": marks["reserved"],
                        "checks": marks["detected"] - marks["reserved"], "walk": s - w - marks["detected"]}
            steps = [daemon_step,
                     lambda: {"direct": direct_round(kind.mkisofs_args(found), tree)},
                     lambda: {"pipeline": kind.pipeline(scratch, found, tree, genisoimage)}]
            done = alternate(rounds, steps, lambda i, t: print(
                "round %d: genisoimage to /dev/null %.2f s, %s %.2f s, burnSession %.2f s (reservation %.3f s, "
                "disc checks %.3f s, size walk left %.3f s, writing %.2f s)"
                % (i + 1, t["direct"], kind.pipe_label, t["pipeline"], t["daemon"], t["reservation"], t["checks"],
                   t["walk"], t["writing"])))
            best = {name: min(t[name] for t in done) for name in done[0]}
            rss = peak_rss_kb(daemon.proc.pid)
            client.command("quit")
            client.close()
            rate = lambda seconds: "%.2f s (%.0f MB/s)" % (seconds, size / 1e6 / seconds)
            print("tree: %.0f MB in %d files" % (size / 1e6, sum(1 for _ in tree_files(tree))))
            print("genisoimage %s" % " ".join(kind.mkisofs_args(found)))
            print("%-29s %s" % ("genisoimage to /dev/null:", rate(best["direct"])))
            print("%-29s %s" % (kind.burn_label + ":", rate(best["daemon"])))
            print("%-29s %s" % ("  of which writing:", rate(best["writing"])))
            print("%-29s %s, the same without the daemon" % (kind.pipe_label + ":", rate(best["pipeline"])))
            # The goal: the whole burnSession against the bare pipe of the same
            # tools and arguments. The write counts from the recorder's start;
            # a CD's image builder starts before it, beside the size walk, so
            # the bare pipe's own walk has no match in it.
            for name, label in (("reservation", "reservation"), ("checks", "disc checks"),
                                ("walk", "size walk left after them")):
                print("%-29s best %.3f s, median %.3f s (rounds %.3f - %.3f)"
                      % ("  " + label + ":", best[name], median([t[name] for t in done]),
                         min(t[name] for t in done), max(t[name] for t in done)))
            # Each round's ratio is taken within the round, where both sides
            # met the same load; the median of the rounds is the figure.
            for label, part in (("writing", "writing"), ("whole burnSession", "daemon")):
                ratios = [t["pipeline"] / t[part] for t in done]
                print("ratio %s / daemon, %s: median %.3f, of the best times %.3f (rounds %.3f - %.3f)%s"
                      % (kind.pipe_label, label, median(ratios), best["pipeline"] / best[part], min(ratios),
                         max(ratios), "; goal >= 0.9" if part == "daemon" else ""))
            print("%-29s %.1f MB" % ("daemon peak resident memory:", rss / 1024))
        finally:
            daemon.stop()
    finally:
        scratch.cleanup()


CD = Kind("cdwrite", (2000, 4000), (), (GENISOIMAGE, "cdrecord-dummy"), lambda found: found[GENISOIMAGE],
          lambda scratch, found, tree, _: pipeline_round(scratch, found[GENISOIMAGE], found["cdrecord-dummy"], tree),
          "burnSession, on the fly", "genisoimage | cdrecord-dummy", "pipe without/with daemon")


def main():
    tree = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    run_benchmark(CD, tree, rounds, daemon_round)


if __name__ == "__main__":
    main()
