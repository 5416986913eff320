#!/usr/bin/env python3
"""A data DVD written through the real daemon against bare genisoimage: a
tree is uploaded once; each round the daemon writes it to a blank virtual
DVD+R (burnSession: growisofs running the server's mkisofs and writing the
image onto the virtual disc), the simulation's growisofs runs alone with
the same arguments, and genisoimage alone makes the same image into
/dev/null. The order alternates between rounds. Prints the best times, the
ratio of the bare growisofs run to the write (goal >= 0.9) and to the
whole burnSession, with the rounds' range, and the daemon's peak resident memory.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: dvdwrite.py TREE_DIR [rounds]
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cdwrite"))
from cdwrite import Kind, daemon_round, harness, insert_blank, run_benchmark  # noqa: E402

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


def dvd_round(client, scratch, phases=None):
    return daemon_round(client, scratch, "DVD+R", ("setRockRidge", "setMedium DVD+R"), "HINT growisofs started",
                        phases=phases)


def pipeline_round(scratch, growisofs_args, tree, genisoimage):
    """The same growisofs run without the daemon."""
    insert_blank(scratch, "DVD+R")
    env = dict(os.environ, PYRELLE_SIM_DIR=scratch.simdir, MKISOFS=genisoimage)
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        subprocess.run([os.path.join(harness.HELPERS, "growisofs-dummy")] + growisofs_args, cwd=tree,
                       stdout=null, stderr=null, env=env, check=True)
    return time.monotonic() - start


DVD = Kind("dvdwrite", (5000, 9000), ("dvd",), ("growisofs-dummy",),
           lambda found: mkisofs_part(found["growisofs-dummy"]),
           lambda scratch, found, tree, genisoimage: pipeline_round(scratch, found["growisofs-dummy"], tree,
                                                                     genisoimage),
           "burnSession, DVD+R", "growisofs-dummy alone", "growisofs alone/through the daemon")


def main():
    tree = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    run_benchmark(DVD, tree, rounds, dvd_round)


if __name__ == "__main__":
    main()
