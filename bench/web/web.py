#!/usr/bin/env python3
"""wrk against the daemon's status page and against a static file of the
same size; see run.sh. Talks to 127.0.0.1 only.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: web.py [seconds] [connections]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
import pyrelle_harness as harness  # noqa: E402
from pyrelle_client import NativeClient  # noqa: E402

SITE = os.path.join(HERE, "..", "..", "http")


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def wrk(url, seconds, connections):
    out = subprocess.run(["wrk", "-t4", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "5s",
                          "--latency", url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def latency(p):
        m = re.search(r"\s%s%%\s+([\d.]+)(us|ms|s)\b" % p, out)
        value, unit = float(m.group(1)), m.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
    total = int(re.search(r"(\d+) requests in", out).group(1))
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return rps, latency(50), latency(99), total, errors


def start_burn(scratch):
    """A burn on drive 0 when the server has the command; the client or None."""
    c = NativeClient("127.0.0.1", scratch.port, 120)
    c.send_raw(b"PYRL\r\n")
    c.greeting()
    c.command("newSession bench")
    c.upload("putFile big.bin %d 644 %d" % (200 << 20, int(time.time())), os.urandom(1 << 20) * 200)
    c.send_line("burnSession")
    first = c.read_line()
    if first is None or first.startswith("ERR"):
        c.close()
        return None, first
    subprocess.run([os.path.join(harness.HELPERS, "pyrelle-sim"), "insert", "0", "CD-R"],
                   env=scratch.env(), check=True, capture_output=True)
    threading.Thread(target=lambda: [None for _ in iter(c.read_line, None)], daemon=True).start()
    return c, first


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    s = harness.Scratch(prefix="pyrelle-bench-web-")
    site = os.path.join(s.dir, "http")
    shutil.copytree(SITE, site)
    s.write_config(**dict(s.tool_lines(), httpDir=site, logLevel="1", maxOpenConnections="400"))
    s.write_root_config()
    open(os.path.join(s.confdir, "accounts"), "w").close()
    os.chmod(os.path.join(s.confdir, "accounts"), 0o600)
    env = dict(s.env(), PYRELLE_SIM_SPEED="1")
    d = harness.Daemon(s, args=("--fg",), env=env)  # the access log goes to logDir, not a pipe
    try:
        if not d.wait_listening():
            raise SystemExit("daemon did not start")
        client, answer = start_burn(s)
        burning = client is not None
        base = "http://127.0.0.1:%d" % s.port
        import urllib.request
        page = urllib.request.urlopen(base + "/status.html").read()
        with open(os.path.join(site, "same-size.bin"), "wb") as f:
            f.write(b"x" * len(page))
        print("status page: %d bytes; drive 0 %s" % (len(page), "burning" if burning else
                                                     "idle (the server answered burnSession with %r)" % answer))
        # The goal's load, then a light one where the accept queue plays no
        # part, so that the ratio shows what the templates cost.
        for load in (connections, 4):
            results = {}
            print("--- %d connections, %d s" % (load, seconds))
            for name, path in (("/status.html", "/status.html"), ("static file", "/same-size.bin")):
                rps, p50, p99, total, errors = wrk(base + path, seconds, load)
                results[name] = rps
                print("%-14s %9.0f requests/s  p50 %7.2f ms  p99 %7.2f ms  %d requests, %d failed"
                      % (name, rps, p50, p99, total, errors))
            print("static file / status page, requests per second: %.2f"
                  % (results["static file"] / results["/status.html"]))
        print("daemon peak resident memory: %.1f MiB" % (peak_kb(d.proc.pid) / 1024))
    finally:
        d.stop()
        s.cleanup()


if __name__ == "__main__":
    main()
