#!/usr/bin/env python3
"""wrk against the daemon's stylesheet beside lighttpd serving the same
directory, and against its status page, idle and while 8 uploads run; see
run.sh. Talks to 127.0.0.1 only.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: web.py [seconds] [connections] [rounds]
"""
import os
import re
import shutil
import statistics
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


class Uploads:
    """count native clients uploading 64 MiB files one after the other into
    sessions of their own, until stopped."""

    PIECE = os.urandom(1 << 20)

    def __init__(self, port, count):
        self.stopping = threading.Event()
        self.clients = []
        for i in range(count):
            c = NativeClient("127.0.0.1", port, 120)
            c.send_raw(b"PYRL\r\n")
            c.greeting()
            if not c.command("newSession up%d" % i).ok:
                raise SystemExit("newSession failed")
            self.clients.append(c)
        self.threads = [threading.Thread(target=self.upload, args=(c,)) for c in self.clients]
        for t in self.threads:
            t.start()

    def upload(self, c):
        while not self.stopping.is_set():
            c.send_line("putFile up.bin %d 600 0" % (64 << 20))
            for _ in range(64):
                c.send_raw(self.PIECE)
            if not c.read_reply().ok:
                return

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        for c in self.clients:
            c.close()


def start_lighttpd(directory, port, logs):
    conf = os.path.join(logs, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                'server.errorlog = "%s/lighttpd-error.log"\nserver.max-connections = 1024\n'
                'mimetype.assign = (".css" => "text/css", ".html" => "text/html", ".bin" => "application/octet-stream")\n'
                % (directory, port, logs))
    proc = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not harness.wait_until(lambda: harness.port_open(port), 10):
        proc.kill()
        raise SystemExit("lighttpd did not start")
    return proc


def spread(values, form="%.1f"):
    return (form + " - " + form) % (min(values), max(values))


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    if not shutil.which("lighttpd"):
        raise SystemExit("lighttpd missing: run scripts/install-deps.sh")
    s = harness.Scratch(prefix="pyrelle-bench-web-")
    site = os.path.join(s.dir, "http")
    shutil.copytree(SITE, site)
    s.write_config(**dict(s.tool_lines(), httpDir=site, logLevel="1", maxOpenConnections="400",
                          maxOpenSessions="20", maxMBytesInSpoolDir="1000000", maxMBytesPerSession="100000",
                          reservedMBytes="0", removeSessions="on"))
    s.write_root_config()
    open(os.path.join(s.confdir, "accounts"), "w").close()
    os.chmod(os.path.join(s.confdir, "accounts"), 0o600)
    env = dict(s.env(), PYRELLE_SIM_SPEED="1")
    d = harness.Daemon(s, args=("--fg",), env=env)  # the access log goes to logDir, not a pipe
    light_port = harness.free_port()
    light = start_lighttpd(site, light_port, s.logdir)
    try:
        if not d.wait_listening():
            raise SystemExit("daemon did not start")
        client, answer = start_burn(s)
        burning = client is not None
        base = "http://127.0.0.1:%d" % s.port
        light_base = "http://127.0.0.1:%d" % light_port
        import urllib.request
        page = urllib.request.urlopen(base + "/status.html").read()
        css = os.path.getsize(os.path.join(site, "pyrelle.css"))
        print("status page: %d bytes; stylesheet %d bytes; drive 0 %s; %d connections, %d s per run, %d rounds"
              % (len(page), css, "burning" if burning else
                 "idle (the server answered burnSession with %r)" % answer, connections, seconds, rounds))
        figures = {"static": [], "lighttpd": [], "ratio": [], "p99 idle": [], "p99 uploads": [], "status": []}
        for i in range(rounds):
            daemon_rps = wrk(base + "/pyrelle.css", seconds, connections)
            light_rps = wrk(light_base + "/pyrelle.css", seconds, connections)
            status = wrk(base + "/status.html", seconds, connections)
            uploads = Uploads(s.port, 8)
            try:
                loaded = wrk(base + "/status.html", seconds, connections)
            finally:
                uploads.stop()
            figures["static"].append(daemon_rps[0])
            figures["lighttpd"].append(light_rps[0])
            figures["ratio"].append(daemon_rps[0] / light_rps[0])
            figures["status"].append(status[0])
            figures["p99 idle"].append(status[2])
            figures["p99 uploads"].append(loaded[2])
            failed = daemon_rps[4] + status[4] + loaded[4]
            print("round %d: stylesheet %.0f requests/s (lighttpd %.0f, ratio %.2f); status page %.0f requests/s, "
                  "p99 %.1f ms, with 8 uploads p99 %.1f ms (%.0f requests/s); %d failed"
                  % (i + 1, daemon_rps[0], light_rps[0], daemon_rps[0] / light_rps[0], status[0], status[2],
                     loaded[2], loaded[0], failed), flush=True)
        med = lambda name: statistics.median(figures[name])
        print("stylesheet: %.0f requests/s against lighttpd's %.0f: ratio %.2f (rounds %s; goal >= 0.5)"
              % (med("static"), med("lighttpd"), med("ratio"), spread(figures["ratio"], "%.2f")))
        print("status page p99 at %d connections: %.1f ms idle (rounds %s), %.1f ms while 8 uploads run "
              "(rounds %s; goal < 50 ms both)" % (connections, med("p99 idle"), spread(figures["p99 idle"]),
                                                   med("p99 uploads"), spread(figures["p99 uploads"])))
        print("daemon peak resident memory: %.1f MiB" % (peak_kb(d.proc.pid) / 1024))
    finally:
        light.terminate()
        light.wait()
        d.stop()
        s.cleanup()


if __name__ == "__main__":
    main()
