#!/usr/bin/env python3
"""Upload throughput through the real daemon: one native client sends a
putFile of SIZE bytes in 1 MiB pieces over loopback into the spool, against a
plain baseline that moves the same bytes over loopback TCP into a file on the
same disk with no protocol. Prints both rates, their ratio and the daemon's
peak resident memory (VmHWM).

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: daemon.py [MiB] [rounds]
"""
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
import pyrelle_harness as harness  # noqa: E402

PIECE = 1 << 20


def send_bytes(sock, total):
    piece = memoryview(bytes(range(256)) * (PIECE // 256))
    left = total
    while left > 0:
        n = min(left, PIECE)
        sock.sendall(piece[:n])
        left -= n


def plain_round(directory, total):
    """Seconds from the first byte sent until the receiver has written all."""
    os.sync()  # the previous round's dirty pages are written back first
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    path = os.path.join(directory, "baseline.bin")

    def receive():
        conn, _ = listener.accept()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        got = 0
        while got < total:
            chunk = conn.recv(PIECE)
            if not chunk:
                break
            os.write(fd, chunk)
            got += len(chunk)
        os.close(fd)
        conn.sendall(b"done\n")
        conn.close()

    receiver = threading.Thread(target=receive)
    receiver.start()
    sock = socket.create_connection(listener.getsockname())
    start = time.monotonic()
    send_bytes(sock, total)
    sock.recv(16)
    seconds = time.monotonic() - start
    sock.close()
    receiver.join()
    listener.close()
    os.unlink(path)
    return seconds


def daemon_round(daemon, total):
    client = daemon.native(timeout=120)
    client.greeting()
    os.sync()
    reply = client.command("newSession")
    if not reply.ok:
        raise SystemExit("newSession: %s" % reply.final)
    start = time.monotonic()
    client.send_line("putFile upload.bin %d 600 0" % total)
    send_bytes(client.sock, total)
    reply = client.read_reply()
    seconds = time.monotonic() - start
    if not reply.ok:
        raise SystemExit("putFile: %s" % reply.final)
    client.command("quit")
    client.close()
    return seconds


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return line.split(":", 1)[1].strip()
    return "?"


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    total = mib << 20
    scratch = harness.Scratch("pyrelle-bench-upload-")
    try:
        scratch.write_config(maxMBytesPerSession=str(mib + 16), maxMBytesInSpoolDir="1000000",
                             reservedMBytes="0", logLevel="1", **scratch.tool_lines())
        daemon = harness.Daemon(scratch)
        try:
            if not daemon.wait_listening():
                raise SystemExit("the daemon does not listen:\n" + daemon.output())
            best_plain = best_daemon = None
            for i in range(rounds):
                # Alternating the order spreads the page cache's writeback evenly.
                if i % 2 == 0:
                    p = plain_round(scratch.spool, total)
                    d = daemon_round(daemon, total)
                else:
                    d = daemon_round(daemon, total)
                    p = plain_round(scratch.spool, total)
                print("round %d: plain %.3f s, daemon %.3f s" % (i + 1, p, d))
                best_plain = p if best_plain is None else min(best_plain, p)
                best_daemon = d if best_daemon is None else min(best_daemon, d)
            plain_rate = total / best_plain / 1048576
            daemon_rate = total / best_daemon / 1048576
            print("plain loopback copy:    %.1f MiB/s" % plain_rate)
            print("putFile to the daemon:  %.1f MiB/s" % daemon_rate)
            print("ratio daemon/plain:     %.3f (goal >= 0.9)" % (daemon_rate / plain_rate))
            print("daemon peak resident memory (VmHWM): %s" % vm_hwm(daemon.proc.pid))
        finally:
            daemon.stop()
    finally:
        scratch.cleanup()


if __name__ == "__main__":
    main()
