#!/usr/bin/env python3
"""Many small files into the daemon against tar; see run.sh.

Both sides get their input as one byte stream made before the clock starts
and sent over loopback TCP, so the figure is the receiving side's: the
daemon (one native connection, pipelined putFile commands and their bytes,
the replies read beside them) against `tar -x` (reading a tar archive of the
same tree from its socket) into a directory on the same file system. Each
round runs both, in alternating order; between runs the received trees are
deleted and the page cache's dirty pages written back.

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: tree.py [files] [rounds]
"""
import io
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tarfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
import pyrelle_harness as harness  # noqa: E402
from pyrelle_client import NativeClient  # noqa: E402

GOAL = 0.9
PER_DIRECTORY = 100


def tree_files(count):
    """(relative name, bytes): PER_DIRECTORY files per directory, two levels
    of directories, sizes from 100 bytes to 4 KiB."""
    files = []
    for i in range(count):
        d = i // PER_DIRECTORY
        name = "d%03d/e%03d/f%05d.txt" % (d // PER_DIRECTORY, d % PER_DIRECTORY, i)
        size = 100 + (i * 397) % 4000
        files.append((name, (b"%08d" % i) * (size // 8)))
    return files


def tar_stream(files):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 1700000000
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def protocol_stream(files):
    parts = []
    for name, data in files:
        parts.append(b"putFile %s %d 644 1700000000\n" % (name.encode(), len(data)))
        parts.append(data)
    return b"".join(parts)


def tar_run(stream, destination):
    os.makedirs(destination)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sender = socket.create_connection(listener.getsockname())
    conn, _ = listener.accept()
    listener.close()
    start = time.perf_counter()
    tar = subprocess.Popen(["tar", "-x", "-f", "-", "-C", destination], stdin=conn.fileno())
    conn.close()
    sender.sendall(stream)
    sender.close()
    if tar.wait() != 0:
        raise SystemExit("tar -x failed")
    return time.perf_counter() - start


def daemon_run(port, stream, count):
    c = NativeClient("127.0.0.1", port, 300)
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.send_raw(b"PYRL\r\n")
    if not c.greeting().ok or not c.command("newSession").ok:
        raise SystemExit("no session")
    failures = []

    def replies():
        for _ in range(count):
            reply = c.read_reply()
            if not reply.ok:
                failures.append(reply.final)
                return
    reader = threading.Thread(target=replies)
    start = time.perf_counter()
    reader.start()
    c.send_raw(stream)
    reader.join()
    seconds = time.perf_counter() - start
    if failures:
        raise SystemExit("putFile: %s" % failures[0])
    c.command("quit")  # the session is removed (removeSessions)
    c.close()
    return seconds


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    files = tree_files(count)
    tar_bytes, daemon_bytes = tar_stream(files), protocol_stream(files)
    s = harness.Scratch(prefix="pyrelle-bench-tree-")
    s.write_config(**dict(s.tool_lines(), logLevel="1", removeSessions="on", maxMBytesInSpoolDir="1000000",
                          maxMBytesPerSession="100000", reservedMBytes="0"))
    s.write_root_config()
    open(os.path.join(s.confdir, "accounts"), "w").close()
    os.chmod(os.path.join(s.confdir, "accounts"), 0o600)
    d = harness.Daemon(s)
    target = os.path.join(s.dir, "tar-target")
    ratios, tar_rates, daemon_rates = [], [], []
    try:
        if not d.wait_listening():
            raise SystemExit("daemon did not start:\n" + d.output())
        for i in range(rounds):
            results = {}
            for run in (("tar", "daemon") if i % 2 == 0 else ("daemon", "tar")):
                os.sync()
                if run == "tar":
                    results[run] = tar_run(tar_bytes, target)
                    shutil.rmtree(target)
                else:
                    results[run] = daemon_run(s.port, daemon_bytes, count)
            tar_rate, daemon_rate = count / results["tar"], count / results["daemon"]
            tar_rates.append(tar_rate)
            daemon_rates.append(daemon_rate)
            ratios.append(daemon_rate / tar_rate)
            print("round %d: tar %.0f files/s, daemon %.0f files/s, ratio %.2f"
                  % (i + 1, tar_rate, daemon_rate, ratios[-1]), flush=True)
        print("%d files of 100 B - 4 KiB in directories of %d: daemon %.0f files/s against tar's %.0f"
              % (count, PER_DIRECTORY, statistics.median(daemon_rates), statistics.median(tar_rates)))
        print("ratio daemon / tar: median %.2f, rounds %.2f - %.2f (goal: >= %.1f; %d rounds)"
              % (statistics.median(ratios), min(ratios), max(ratios), GOAL, rounds))
    finally:
        d.stop()
        s.cleanup()


if __name__ == "__main__":
    main()
