#!/usr/bin/env python3
"""Large sessions to a virtual BD-R through the real daemon against the
image builder alone: a file over 4 GiB (the session built by xorrisofs) and
a tree of sparse files of about 3 GB each (built by genisoimage), linked
from the export directory. Each round the daemon writes each session to a
blank virtual BD-R (burnSession: growisofs running the builder and writing
onto the virtual disc), and the builder alone makes the same image into
/dev/null (and into a pipe) with the arguments the daemon gave it. Prints
the best times, the ratios builder alone / burnSession and the daemon's
peak resident memory.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: bdwrite.py ROUNDS FILE_MB TREE_MB
"""
import glob
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cdwrite"))
sys.path.insert(0, os.path.join(HERE, "..", "dvdwrite"))
from cdwrite import configure, daemon_round, harness, peak_rss_kb, server_args, sim  # noqa: E402
from dvdwrite import mkisofs_part  # noqa: E402

MIB = 1 << 20
PART = 3000 * MIB


def sparse_file(path, size):
    """A file of size bytes, holes but for 64 KiB of real bytes at its start, middle and end."""
    with open(path, "wb") as f:
        f.truncate(size)
        for at in (0, size // 2, max(0, size - 65536)):
            f.seek(at)
            f.write(os.urandom(min(65536, size - at)))


def make_files(export, file_mb, tree_mb):
    """The sessions' files in the export directory: session name -> the files linked into it."""
    sparse_file(os.path.join(export, "big.bin"), file_mb * MIB)
    tree = os.path.join(export, "tree")
    os.makedirs(tree)
    left, parts = tree_mb * MIB, []
    while left > 0:
        name = "part%02d.bin" % len(parts)
        sparse_file(os.path.join(tree, name), min(PART, left))
        parts.append("tree/" + name)
        left -= PART
    return {"bdfile": ["big.bin"], "bdtree": parts}


def track_of(spool, name):
    """The spooled track directory that holds name (the sessions are named by number there)."""
    for path in glob.glob(os.path.join(spool, "*", "track001")):
        if os.path.lexists(os.path.join(path, name)):
            return path
    raise SystemExit("no spooled track holds %s" % name)


def builder_round(args, cwd, piped):
    """The image builder the daemon ran, alone into /dev/null, or (piped)
    into a pipe read in 1 MiB pieces, as growisofs reads it: the builders
    write far slower into a pipe than into /dev/null."""
    program = "xorrisofs" if "-iso-level" in args else "genisoimage"
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        if not piped:
            subprocess.run([shutil.which(program)] + args, cwd=cwd, stdout=null, stderr=subprocess.DEVNULL, check=True)
        else:
            maker = subprocess.Popen([shutil.which(program)] + args, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
            while maker.stdout.read(MIB):
                pass
            if maker.wait() != 0:
                raise SystemExit("%s failed" % program)
    return time.monotonic() - start


def main():
    rounds, file_mb, tree_mb = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    scratch = harness.Scratch("pyrelle-bench-bdwrite-")
    try:
        configure(scratch, 2 * (file_mb + tree_mb) + 100, 2 * (file_mb + tree_mb) + 100)
        sim(scratch, "create", "bd")
        daemon = harness.Daemon(scratch)
        try:
            if not daemon.wait_listening():
                raise SystemExit("the daemon does not listen:\n" + daemon.output())
            client = daemon.native(timeout=3600)
            client.greeting()
            sessions = make_files(scratch.export, file_mb, tree_mb)
            best = {}
            for i in range(rounds):
                for session, size in (("bdfile", file_mb * MIB), ("bdtree", tree_mb * MIB)):
                    opening = ["newSession %s" % session] + ["linkFile %s %s" % (link, os.path.basename(link))
                                                              for link in sessions[session]]
                    total, writing = daemon_round(client, scratch, "BD-R", ("setRockRidge", "setMedium BD-R"),
                                                  "HINT growisofs started", opening)
                    args = mkisofs_part(server_args(daemon.output(), "growisofs-dummy"))
                    cwd = track_of(scratch.spool, os.path.basename(sessions[session][0]))
                    alone = builder_round(args, cwd, False)
                    piped = builder_round(args, cwd, True)
                    print("round %d, %s (%.0f MB): builder alone %.2f s, into a pipe %.2f s, burnSession %.2f s "
                          "(writing %.2f s)" % (i + 1, session, size / 1e6, alone, piped, total, writing))
                    b = best.setdefault(session, {"alone": alone, "piped": piped, "total": total, "size": size,
                                                  "builder": "xorrisofs" if "-iso-level" in args else "genisoimage"})
                    for key, value in (("alone", alone), ("piped", piped), ("total", total)):
                        b[key] = min(b[key], value)
            rss = peak_rss_kb(daemon.proc.pid)
            client.command("quit")
            client.close()
            for session, b in best.items():
                rate = lambda s: "%.2f s (%.0f MB/s)" % (s, b["size"] / 1e6 / s)
                print("%s: %s alone to /dev/null %s, into a pipe %s; burnSession to a BD-R %s; ratio alone/daemon "
                      "%.3f, piped/daemon %.3f" % (session, b["builder"], rate(b["alone"]), rate(b["piped"]),
                                                   rate(b["total"]), b["alone"] / b["total"], b["piped"] / b["total"]))
            print("%-29s %.1f MB" % ("daemon peak resident memory:", rss / 1024))
        finally:
            daemon.stop()
    finally:
        scratch.cleanup()


if __name__ == "__main__":
    main()
