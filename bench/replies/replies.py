#!/usr/bin/env python3
"""Round trips of native commands against the daemon on loopback; see run.sh.

A command's time runs from sending its line to reading its final line (for
the burn: to the "HINT writer reserved" that ends the reservation text, after
which the client cancels the wait; ejectOnReservation is off, since opening
the tray is a recorder run that the text waits for). Per round the median of the repetitions;
the figure is the median over the rounds, with the rounds' range beside it.

Every burn runs the drive's tools and waits seconds for the cancel, so its
text meets the server and the client after that pause, while the other
commands run back to back. "noop after a burn" is a noop sent where the next
burn would be sent (right after the cancelled burn's replies): the reference
for the text under the same conditions, printed beside the plain ratio.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: replies.py [repetitions] [rounds]
"""
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
import pyrelle_harness as harness  # noqa: E402
from pyrelle_client import NativeClient  # noqa: E402

GOAL = 2.0


def greeted(port):
    c = NativeClient("127.0.0.1", port, 30)
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.send_raw(b"PYRL\r\n")
    if not c.greeting().ok:
        raise SystemExit("no greeting")
    return c


def timed(c, line):
    start = time.perf_counter()
    reply = c.command(line)
    seconds = time.perf_counter() - start
    if not reply.ok:
        raise SystemExit("%s: %s" % (line, reply.final))
    return seconds


def reservation(c, after_burn):
    """burnSession until its reservation text is complete, then cancelled;
    a noop timed right after goes to after_burn."""
    start = time.perf_counter()
    c.send_line("burnSession")
    while True:
        line = c.read_line()
        if line is None or line.startswith("ERR"):
            raise SystemExit("burnSession: %r" % line)
        if line == "HINT writer reserved":
            break
    seconds = time.perf_counter() - start
    # Any line cancels the wait; it then runs as a command of its own.
    c.send_line("noop")
    cancelled, after = c.read_reply(), c.read_reply()
    if cancelled.final is None or not after.ok:
        raise SystemExit("burnSession: %r, then %r after the cancel" % (cancelled.final, after.final))
    after_burn.append(timed(c, "noop"))
    return seconds


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    s = harness.Scratch(prefix="pyrelle-bench-replies-")
    s.write_config(**dict(s.tool_lines(), logLevel="1", maxOpenSessions="20",
                        ejectOnReservation="off"))
    s.write_root_config()
    open(os.path.join(s.confdir, "accounts"), "w").close()
    os.chmod(os.path.join(s.confdir, "accounts"), 0o600)
    d = harness.Daemon(s)
    try:
        if not d.wait_listening():
            raise SystemExit("daemon did not start:\n" + d.output())
        c = greeted(s.port)
        if not c.command("newSession").ok:
            raise SystemExit("newSession failed")
        c.upload("putFile a.txt 5 644 0", b"hello")
        listing = c.command("listSessions")
        session_id = listing.hints()[0] if listing.hints() else ""
        after_burn = []
        commands = [("noop", lambda: timed(c, "noop")),
                    ("listSessions", lambda: timed(c, "listSessions")),
                    ("openSession", lambda: timed(c, "openSession")),
                    ("getSessionInfo", lambda: timed(c, "getSessionInfo " + session_id)),
                    ("reservation text", lambda: reservation(c, after_burn))]
        medians = {name: [] for name, _ in commands}
        medians["noop after a burn"] = []
        for _ in range(rounds):
            for name, run in commands:
                # The burn runs a recorder for every attempt: fewer of them.
                count = max(1, repetitions // 10) if name == "reservation text" else repetitions
                medians[name].append(statistics.median(run() for _ in range(count)))
                if after_burn:
                    medians["noop after a burn"].append(statistics.median(after_burn))
                    del after_burn[:]
        c.close()
        noop = statistics.median(medians["noop"])
        print("%-17s %10s %18s %8s" % ("command", "median ms", "rounds' range ms", "/ noop"))
        worst = 0.0
        for name in [name for name, _ in commands] + ["noop after a burn"]:
            m = statistics.median(medians[name])
            if name != "noop after a burn":
                worst = max(worst, m / noop)
            print("%-17s %10.3f %8.3f - %7.3f %8.2f" % (name, m * 1000, min(medians[name]) * 1000,
                                                        max(medians[name]) * 1000, m / noop))
        print("worst reply / noop: %.2f (goal: <= %.1f; %d rounds of %d)" % (worst, GOAL, rounds, repetitions))
        text = statistics.median(medians["reservation text"])
        print("reservation text / noop after a burn: %.2f" % (text / statistics.median(medians["noop after a burn"])))
    finally:
        d.stop()
        s.cleanup()


if __name__ == "__main__":
    main()
