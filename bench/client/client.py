#!/usr/bin/env python3
"""Upload of a tree of many files through the command-line client against
the plain loopback copy of bench/upload: `pyrelle burn TREE --upload-only`
(the same tree walk, fits check, pipelined putFile/putFileContinue and
mkdir commands a burn sends) into the real daemon, against the same number
of bytes sent over loopback TCP into one file on the same disk with no
protocol at all. Prints both rates and their ratio (goal >= 0.8), and three more figures
that say where the time goes: the same bytes as one raw putFile stream
through the daemon (what any client can get out of this daemon, no tree),
the same tree copied over loopback with no protocol into the same files
(what making that many files costs on this disk), and the client against a
stand-in server that throws the bytes away (sink.py: the client alone).

The upload time is the client's own (from its first upload command to the
last reply, the upload_done event); the whole command's time, with the
connection and the fits check, is printed as well.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: client.py [MiB] [files] [rounds]
"""
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "upload"))
import daemon as upload_bench  # noqa: E402  (the plain loopback baseline)
import session_support  # noqa: E402
from pyrelle_harness import Daemon, free_port  # noqa: E402
from session_support import Server  # noqa: E402


class QuietDaemon(Daemon):
    """The daemon with logLevel 1 never logs "waiting for request...";
    being reachable is enough."""

    def wait_for_output(self, text, timeout=10.0):
        return self.wait_listening(timeout)


session_support.Daemon = QuietDaemon

CLIENT = os.path.join(HERE, "..", "..", "client", "bin", "pyrelle")


def make_tree(root, total, files):
    """files files in directories of 64, sizes spread around total/files."""
    base = total // files
    made = 0
    chunk = os.urandom(1 << 20)
    for i in range(files):
        size = base if i < files - 1 else total - made
        # Every fourth file is small, every fourth twice as large: a mixed tree.
        if i < files - 1 and i % 4 == 0:
            size = base // 8
        elif i < files - 1 and i % 4 == 1:
            size = base * 2 - base // 8
        d = os.path.join(root, "dir%03d" % (i // 64))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "file%05d.bin" % i), "wb") as f:
            left = size
            while left:
                n = min(left, len(chunk))
                f.write(chunk[:n])
                left -= n
        made += size
    return made


def plain_tree_round(directory, tree):
    """The same tree over loopback with no protocol: a name and a length
    per file, the receiver making the same files and directories."""
    import socket
    import threading
    files = []
    for root, _, names in os.walk(tree):
        for n in sorted(names):
            p = os.path.join(root, n)
            files.append((os.path.relpath(p, tree), os.path.getsize(p), p))
    os.sync()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    dest = os.path.join(directory, "plain-tree")

    def receive():
        conn, _ = listener.accept()
        f = conn.makefile("rb")
        while True:
            line = f.readline()
            if not line or line == b"end\n":
                break
            name, size = line.rsplit(b" ", 1)
            path = os.path.join(dest, os.fsdecode(name))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            left = int(size)
            while left:
                chunk = f.read(min(left, 1 << 20))
                os.write(fd, chunk)
                left -= len(chunk)
            os.close(fd)
        conn.sendall(b"done\n")
        conn.close()
    receiver = threading.Thread(target=receive)
    receiver.start()
    sock = socket.create_connection(listener.getsockname())
    start = time.monotonic()
    for rel, size, path in files:
        sock.sendall(os.fsencode(rel) + b" %d\n" % size)
        with open(path, "rb") as src:
            sock.sendfile(src)
    sock.sendall(b"end\n")
    sock.recv(16)
    seconds = time.monotonic() - start
    sock.close()
    receiver.join()
    listener.close()
    subprocess.run(["rm", "-rf", dest])
    return seconds


def client_round(server, tree, password, name, medium, port=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYRELLE_")}
    env.update({"PYRELLE_SERVER": "127.0.0.1:%d" % (port or server.scratch.port), "PYRELLE_USER": "bench",
                "PYRELLE_PASSWORD": password, "HOME": server.scratch.dir})
    os.sync()
    start = time.monotonic()
    run = subprocess.run([sys.executable, CLIENT, "burn", tree, "--upload-only", "--session", name,
                          "--medium", medium, "--json"] + (["--connect", "wait"] if port else []),
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    events = {}
    for line in run.stdout.splitlines():
        e = json.loads(line)
        events[e["event"]] = e
    if run.returncode != 0:
        raise SystemExit("pyrelle failed (%d): %s %s" % (run.returncode, run.stdout[-2000:], run.stderr))
    return events["upload_done"]["seconds"], wall, events["connected"]["seconds"], events["upload_done"]["bytes"]


UNITS = {"B": 1, "kB": 10 ** 3, "MB": 10 ** 6, "GB": 10 ** 9, "TB": 10 ** 12}


def bar_rate(shown):
    """The rate the bar drew last ("1.52 GB/s"): the upload's bytes over its
    time from the bar's opening to its last drawing, in bytes per second;
    None when the bar drew none."""
    rates = re.findall(r"(\d+(?:\.\d+)?) (B|kB|MB|GB|TB)/s", shown.decode("utf-8", "replace"))
    if not rates:
        return None
    value, unit = rates[-1]
    return float(value) * UNITS[unit]


def bar_round(server, tree, password, name, medium):
    """The same upload with the progress bar drawn on a terminal (a pseudo-
    terminal here, read and thrown away): seconds of the whole command, and
    the bar's own last rate (see bar_rate)."""
    import pty
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYRELLE_")}
    env.update({"PYRELLE_SERVER": "127.0.0.1:%d" % server.scratch.port, "PYRELLE_USER": "bench",
                "PYRELLE_PASSWORD": password, "HOME": server.scratch.dir, "TERM": "xterm", "COLUMNS": "100"})
    os.sync()
    master, slave = pty.openpty()
    start = time.monotonic()
    proc = subprocess.Popen([sys.executable, CLIENT, "burn", tree, "--upload-only", "--session", name,
                             "--medium", medium], env=env, stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    shown = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown.append(chunk)
    code = proc.wait()
    seconds = time.monotonic() - start
    os.close(master)
    if code != 0:
        raise SystemExit("pyrelle with the bar failed (%d): %s" % (code, b"".join(shown)[-2000:]))
    return seconds, bar_rate(b"".join(shown))


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    server = Server(maxMBytesPerSession=mib + 64, maxMBytesInSpoolDir=1000000, reservedMBytes=0,
                    maxOpenSessions=4, logLevel=1)
    try:
        tree = os.path.join(server.scratch.dir, "tree")
        total = make_tree(tree, mib << 20, files)
        c = server.clients(1)[0]
        server.login(c, "bench")
        c.close()
        password = server.passwords["bench"]
        medium = "CD-R" if mib < 650 else "DVD+R"
        best_plain = best_client = None
        bars, ratios = [], []
        for i in range(rounds):
            name = "round%d" % i
            if i % 2 == 0:
                p = upload_bench.plain_run(server.spool, 1, total)
                u, wall, greet, sent = client_round(server, tree, password, name, medium)
            else:
                u, wall, greet, sent = client_round(server, tree, password, name, medium)
                p = upload_bench.plain_run(server.spool, 1, total)
            assert sent == total, (sent, total)
            # With the bar: its upload's time as the bar itself measured it
            # (its last rate, three digits). Without a rate drawn: the whole
            # command's time less what of it is not the upload (the
            # connection, the fits check), as the run with --json measured it.
            whole, rate_drawn = bar_round(server, tree, password, name + "bar", medium)
            b = total / rate_drawn if rate_drawn else whole - (wall - u)
            bars.append(b)
            ratios.append(p / b)
            print("round %d: plain %.3f s, pyrelle upload %.3f s, with the bar %.3f s (%s; whole command %.1f s, "
                  "of which %.1f s waiting for the greeting)"
                  % (i + 1, p, u, b, "from the rate it drew" if rate_drawn else "whole command less the rest",
                     wall, greet))
            best_plain = p if best_plain is None else min(best_plain, p)
            best_client = u if best_client is None else min(best_client, u)
            subprocess.run(["rm", "-rf", os.path.join(server.spool, "bench-" + name),
                            os.path.join(server.spool, "bench-" + name + "bar")])
        raw = min(upload_bench.daemon_run(server.daemon, 1, total) for _ in range(rounds))
        plain_tree = min(plain_tree_round(server.spool, tree) for _ in range(rounds))
        port = free_port()
        sink = subprocess.Popen([sys.executable, os.path.join(HERE, "sink.py"), str(port)])
        try:
            time.sleep(0.5)
            alone = min(client_round(server, tree, password, "sink", medium, port)[0] for _ in range(rounds))
        finally:
            sink.kill()
            sink.wait()
        rate = lambda seconds: total / seconds / 1048576
        print("tree: %d files, %d MiB" % (files, total >> 20))
        print("plain loopback copy:               %7.1f MiB/s" % rate(best_plain))
        print("pyrelle burn --upload-only:        %7.1f MiB/s" % rate(best_client))
        print("ratio pyrelle/plain:               %7.3f" % (best_plain / best_client))
        print("with the progress bar:             %7.1f MiB/s, ratio to plain %.3f (rounds %.3f - %.3f; goal >= 0.8)"
              % (rate(min(bars)), best_plain / min(bars), min(ratios), max(ratios)))
        print("one raw putFile through the daemon: %6.1f MiB/s (pyrelle/raw %.3f)" % (rate(raw), raw / best_client))
        print("plain loopback copy of the tree:    %6.1f MiB/s (pyrelle/plain tree %.3f)"
              % (rate(plain_tree), plain_tree / best_client))
        print("pyrelle against a sink (no daemon): %6.1f MiB/s" % rate(alone))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
