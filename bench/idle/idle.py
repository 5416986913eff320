#!/usr/bin/env python3
"""Wakeups of an idle daemon; see run.sh.

The daemon starts, serves one web request and one native command (so that
the web pool and a connection thread exist), then is left alone; over each
round its threads' context switches (voluntary and not, from
/proc/PID/task/*/status) are counted. The figure is the median of the
rounds' wakeups per second, with the rounds' range beside it.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: idle.py [seconds per round] [rounds]
"""
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
import pyrelle_harness as harness  # noqa: E402

GOAL = 1.0


def switches(pid):
    """The context switches of all threads of pid so far."""
    total = 0
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "status")) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total


def web_request(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        while s.recv(65536):
            pass


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    s = harness.Scratch(prefix="pyrelle-bench-idle-")
    s.write_config(**dict(s.tool_lines(), logLevel="1"))
    s.write_root_config()
    d = harness.Daemon(s)
    try:
        if not d.wait_listening():
            raise SystemExit("daemon did not start:\n" + d.output())
        web_request(s.port)
        c = d.native()
        if not c.greeting().ok or not c.command("noop").ok:
            raise SystemExit("no native connection")
        # What the request and the connection set going (keep-alive and
        # greeting deadlines, a second of brisk standby) settles first.
        time.sleep(2)
        rates = []
        for _ in range(rounds):
            before = switches(d.proc.pid)
            time.sleep(seconds)
            rates.append((switches(d.proc.pid) - before) / seconds)
        c.close()
        print("idle wakeups per second: %.1f (rounds %.1f - %.1f; goal: <= %.1f; %d rounds of %g s)"
              % (statistics.median(rates), min(rates), max(rates), GOAL, rounds, seconds))
    finally:
        d.stop()
        s.cleanup()


if __name__ == "__main__":
    main()
