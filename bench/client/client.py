#!/usr/bin/env python3
"""The command-line client's upload of a tree against a plain loopback copy
of the same tree.

The figure: `pyrelle burn TREE --upload-only` with the progress bar drawn
on a terminal (the same tree walk, fits check, pipelined putFile /
putFileContinue and mkdir commands a burn sends) into the real daemon,
against `tar -c TREE | loopback TCP | tar -x` into the same file system,
both tars with records of 1 MiB (goal >= 0.8; tar's default 10 KiB records
make it three times slower here, a reference any client beats). Beside it: the same bytes sent as one file over loopback
with no protocol (the one-file copy), the client with --json (its upload
time without a terminal), and three figures that say where the time goes:
the tree sent as a raw stream of putFile commands through the daemon
(what the daemon's per-file path allows any client), the client against a
stand-in server that throws the bytes away (sink.py), and the same raw
stream against that stand-in (so client/raw there is the client's own
overhead).

Every round runs each measurement once, in an order that rotates from
round to round, each into a fresh directory of the same file system; a
first round that is not counted warms the page cache and the tree. The
figure is the median of the rounds' own ratios (each made of that round's
two runs), with the lowest and highest beside it; the rates are the
medians of each measurement's times.

Before every measurement the dirty pages are written back and as much
memory as the run will fill is touched and given back: on a virtual
machine whose host takes back the pages the guest frees, a gigabyte
written into fresh page cache otherwise costs anything from 0.2 s to
several seconds, after whatever happened to free memory before it, for
the reference as for the client.

The client's times are its own: the bar's from the rate it drew last
(three digits), the --json run's from its upload_done event (first upload
command to the last reply).

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: client.py [MiB] [files] [rounds]
"""
import json
import os
import re
import socket
import subprocess
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "upload"))
sys.path.insert(0, os.path.join(HERE, ".."))
import daemon as upload_bench  # noqa: E402  (the one-file loopback copy)
import prepare  # noqa: E402
import session_support  # noqa: E402
from pyrelle_harness import Daemon, free_port, wait_until  # noqa: E402
from session_support import Server  # noqa: E402


class QuietDaemon(Daemon):
    """The daemon with logLevel 1 never logs "waiting for request...";
    being reachable is enough."""

    def wait_for_output(self, text, timeout=10.0):
        return self.wait_listening(timeout)


session_support.Daemon = QuietDaemon

CLIENT = os.path.join(HERE, "..", "..", "client", "bin", "pyrelle")


# Bytes of page cache the next measurement fills; main sets it.
FILL = [0]


def settle():
    """The starting line of every measurement: no run pays for the host
    backing pages that another left."""
    prepare.settle(FILL[0])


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


def tree_files(tree):
    """(path on the disc, size, local path) of every file, in the client's order."""
    files = []
    for root, dirs, names in os.walk(tree):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(root, n)
            files.append((os.path.relpath(p, tree), os.path.getsize(p), p))
    return files


def loopback_pair():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sender = socket.create_connection(listener.getsockname())
    receiver, _ = listener.accept()
    listener.close()
    return sender, receiver


def tar_round(directory, tree):
    """The plain copy of the same tree: tar -c into loopback TCP, tar -x out
    of it into the spool's file system; seconds until the last file is out."""
    dest = os.path.join(directory, "tar-copy")
    os.makedirs(dest)
    sender, receiver = loopback_pair()
    settle()
    start = time.monotonic()
    unpack = subprocess.Popen(["tar", "-x", "-b", "2048", "-f", "-", "-C", dest], stdin=receiver.fileno())
    pack = subprocess.Popen(["tar", "-c", "-b", "2048", "-f", "-", "-C", tree, "."], stdout=sender.fileno())
    sender.close()
    receiver.close()
    if pack.wait() != 0 or unpack.wait() != 0:
        raise SystemExit("tar over loopback failed")
    seconds = time.monotonic() - start
    subprocess.run(["rm", "-rf", dest])
    return seconds


def raw_stream(sock, files):
    """Every file as one putFile with its bytes (sendfile), the replies read
    by a thread beside: the least any client must do. Seconds to the last reply."""
    count = [0]

    def replies():
        chunks, lines = [], 0
        while lines < len(files):
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
            lines += chunk.count(b"\n")
        data = b"".join(chunks)
        count[0] = data.count(b"\nOK") + data.startswith(b"OK")
    reader = threading.Thread(target=replies)
    start = time.monotonic()
    reader.start()
    for rel, size, path in files:
        sock.sendall(b"putFile %s %d 644 0\n" % (os.fsencode(rel), size), socket.MSG_MORE)
        fd = os.open(path, os.O_RDONLY)
        done = 0
        while done < size:
            n = os.sendfile(sock.fileno(), fd, done, size - done)
            if n == 0:
                raise SystemExit("%s shrank while it was sent" % path)
            done += n
        os.close(fd)
    reader.join()
    seconds = time.monotonic() - start
    if count[0] != len(files):
        raise SystemExit("the raw stream got %d OK for %d files" % (count[0], len(files)))
    return seconds


def raw_daemon_round(server, files, name):
    from pyrelle_client import NativeClient
    c = NativeClient(port=server.scratch.port)
    c.send_raw(b"PYRL ")          # greeted at once, not after the wait for a web request
    assert c.greeting().ok
    server.login(c, "bench")
    assert c.command("newSession " + name).ok
    settle()
    seconds = raw_stream(c.sock, files)
    c.command("closeSession")
    c.command("quit")
    c.close()
    subprocess.run(["rm", "-rf", os.path.join(server.spool, "bench-" + name)])
    return seconds


def sink_raw_round(port, files):
    sock = socket.create_connection(("127.0.0.1", port))
    data = b""
    while b"OK connected\n" not in data:
        data += sock.recv(4096)
    seconds = raw_stream(sock, files)
    sock.close()
    return seconds


def client_env(server, password, port=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYRELLE_")}
    env.update({"PYRELLE_SERVER": "127.0.0.1:%d" % (port or server.scratch.port), "PYRELLE_USER": "bench",
                "PYRELLE_PASSWORD": password, "HOME": server.scratch.dir})
    return env


def client_round(server, tree, password, name, medium, port=None):
    """pyrelle --json: (upload seconds, whole command seconds, bytes sent)."""
    settle()
    start = time.monotonic()
    # Against the stand-in: no fits check (it has no status page to ask).
    extra = ["--connect", "wait", "--no-check"] if port else []
    run = subprocess.run([sys.executable, CLIENT, "burn", tree, "--upload-only", "--session", name,
                          "--medium", medium, "--json"] + extra,
                         env=client_env(server, password, port), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    wall = time.monotonic() - start
    if run.returncode != 0:
        raise SystemExit("pyrelle failed (%d): %s %s" % (run.returncode, run.stdout[-2000:], run.stderr))
    events = {}
    for line in run.stdout.splitlines():
        e = json.loads(line)
        events[e["event"]] = e
    return events["upload_done"]["seconds"], wall, events["upload_done"]["bytes"]


UNITS = {"B": 1, "kB": 10 ** 3, "MB": 10 ** 6, "GB": 10 ** 9, "TB": 10 ** 12}


def bar_rate(shown):
    """The rate the bar drew last ("1.52 GB/s") in bytes per second, or None
    when the bar drew none."""
    rates = re.findall(r"(\d+(?:\.\d+)?) (B|kB|MB|GB|TB)/s", shown.decode("utf-8", "replace"))
    if not rates:
        return None
    value, unit = rates[-1]
    return float(value) * UNITS[unit]


def bar_round(server, tree, password, name, medium, total):
    """The upload with the progress bar drawn on a pseudo-terminal (read and
    thrown away): the upload's seconds from the rate the bar drew last."""
    import pty
    env = dict(client_env(server, password), TERM="xterm", COLUMNS="100")
    settle()
    master, slave = pty.openpty()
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
    os.close(master)
    shown = b"".join(shown)
    rate = bar_rate(shown)
    if code != 0 or not rate:
        raise SystemExit("pyrelle with the bar failed (%d): %s" % (code, shown[-2000:]))
    return total / rate


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    server = Server(maxMBytesPerSession=mib + 64, maxMBytesInSpoolDir=1000000, reservedMBytes=0,
                    maxOpenSessions=4, logLevel=1)
    sink = None
    try:
        tree = os.path.join(server.scratch.dir, "tree")
        total = make_tree(tree, mib << 20, files)
        listed = tree_files(tree)
        c = server.clients(1)[0]
        server.login(c, "bench")
        c.close()
        password = server.passwords["bench"]
        medium = "CD-R" if mib < 650 else "DVD+R" if mib < 4000 else "DVD+R-DL"
        FILL[0] = total
        port = free_port()
        sink = subprocess.Popen([sys.executable, os.path.join(HERE, "sink.py"), str(port)])

        def sink_up():
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                return True
            except OSError:
                return False
        if not wait_until(sink_up, 10):
            raise SystemExit("the stand-in server does not listen")
        spool = server.spool
        names = iter(range(1 << 30))

        def session():
            return "s%d" % next(names)

        def drop(name):
            subprocess.run(["rm", "-rf", os.path.join(spool, "bench-" + name)])

        def uploaded(name, seconds, sent):
            assert sent == total, (sent, total)
            drop(name)
            return seconds

        def bar():
            name = session()
            seconds = bar_round(server, tree, password, name, medium, total)
            drop(name)
            return seconds

        def json_run():
            name = session()
            u, _, sent = client_round(server, tree, password, name, medium)
            return uploaded(name, u, sent)

        measures = [
            ("tar", lambda: tar_round(spool, tree)),
            ("bar", bar),
            ("one", lambda: (settle(), upload_bench.plain_run(spool, 1, total))[1]),
            ("json", json_run),
            ("raw", lambda: raw_daemon_round(server, listed, session())),
            ("sink", lambda: client_round(server, tree, password, session(), medium, port)[0]),
            ("sinkraw", lambda: sink_raw_round(port, listed)),
        ]
        times = {key: [] for key, _ in measures}
        print("tree: %d files, %d MiB; %d rounds after one not counted" % (files, total >> 20, rounds), flush=True)
        for i in range(rounds + 1):
            k = i % len(measures)
            got = {key: run() for key, run in measures[k:] + measures[:k]}
            if i == 0:
                continue
            for key, seconds in got.items():
                times[key].append(seconds)
            print("round %d: tar %.3f s, pyrelle with the bar %.3f s (%.3f), one-file copy %.3f s, "
                  "pyrelle --json %.3f s, raw putFile stream %.3f s"
                  % (i, got["tar"], got["bar"], got["tar"] / got["bar"], got["one"], got["json"], got["raw"]),
                  flush=True)

        def rate(key):
            return "%.1f MiB/s" % (total / statistics.median(times[key]) / 1048576)

        def ratio(ref, key):
            """The median of the rounds' own ratios ref/key, and their spread."""
            ratios = [r / s for r, s in zip(times[ref], times[key])]
            return "%.3f (rounds %.3f - %.3f)" % (statistics.median(ratios), min(ratios), max(ratios))
        print("client alone, against a stand-in: pyrelle %s, raw putFile stream %s (pyrelle/raw %s)"
              % (rate("sink"), rate("sinkraw"), ratio("sinkraw", "sink")))
        print("raw putFile stream through the daemon: %s (pyrelle/raw %s; raw/tar %s)"
              % (rate("raw"), ratio("raw", "bar"), ratio("tar", "raw")))
        print("one-file loopback copy: %s (pyrelle/one-file %s); pyrelle --json %s (%s of tar)"
              % (rate("one"), ratio("one", "bar"), rate("json"), ratio("tar", "json")))
        print("plain loopback copy of the tree (tar | tar): %s; pyrelle upload with the progress bar: %s"
              % (rate("tar"), rate("bar")))
        print("ratio pyrelle/tar: %s; goal >= 0.8" % ratio("tar", "bar"))
    finally:
        if sink is not None:
            sink.kill()
            sink.wait()
        server.stop()


if __name__ == "__main__":
    main()
