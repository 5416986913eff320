#!/usr/bin/env python3
"""Upload throughput through the real daemon with several clients at once:
N native clients each send a putFile of SIZE bytes in 1 MiB pieces over
loopback into a session of their own, against N plain loopback copies that
move the same bytes over TCP into files on the same disk with no protocol.
Every sender and receiver of the plain copies is a process of its own, as
the daemon's connections are threads of their own, so neither side waits for
the interpreter. Per N, the two runs alternate in order over the rounds;
prints the aggregate rates of each round, the ratio of the best runs and the
daemon's peak resident memory (VmHWM).

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: daemon.py [MiB per client] [rounds] [client counts, e.g. 1,4,8]
"""
import multiprocessing
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
import pyrelle_harness as harness  # noqa: E402

PIECE = 1 << 20
PAYLOAD = bytes(range(256)) * (PIECE // 256)


def send_bytes(sock, total):
    piece = memoryview(PAYLOAD)
    left = total
    while left > 0:
        n = min(left, PIECE)
        sock.sendall(piece[:n])
        left -= n


def run_parallel(workers):
    """Starts one process per worker function, releases them together and
    returns the seconds until the last one has finished."""
    ctx = multiprocessing.get_context("fork")
    start = ctx.Barrier(len(workers) + 1)
    ends = ctx.Queue()

    def body(work):
        start.wait()
        work()
        ends.put(time.monotonic())

    procs = [ctx.Process(target=body, args=(w,)) for w in workers]
    for p in procs:
        p.start()
    start.wait()
    begin = time.monotonic()
    last = max(ends.get() for _ in procs)
    for p in procs:
        p.join()
        if p.exitcode != 0:
            raise SystemExit("a worker failed (exit %s)" % p.exitcode)
    return last - begin


def plain_run(directory, clients, total):
    """N loopback copies into files: seconds from the first byte to the
    last file written."""
    os.sync()  # the previous run's dirty pages are written back first
    listeners = []
    for _ in range(clients):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listeners.append(listener)
    receivers = []
    ctx = multiprocessing.get_context("fork")
    for i, listener in enumerate(listeners):
        def receive(listener=listener, path=os.path.join(directory, "baseline%d.bin" % i)):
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
        p = ctx.Process(target=receive)
        p.start()
        receivers.append(p)
    socks = [socket.create_connection(l.getsockname()) for l in listeners]

    def sender(sock):
        def work():
            send_bytes(sock, total)
            sock.recv(16)
        return work

    seconds = run_parallel([sender(s) for s in socks])
    for p in receivers:
        p.join()
    for s in socks + listeners:
        s.close()
    for i in range(clients):
        os.unlink(os.path.join(directory, "baseline%d.bin" % i))
    return seconds


def daemon_run(daemon, clients, total):
    """N native clients, greeted and in sessions of their own, send one
    putFile each at the same time."""
    conns = daemon.natives(clients, timeout=300)
    for i, c in enumerate(conns):
        reply = c.command("newSession bench%d" % i)
        if not reply.ok:
            raise SystemExit("newSession: %s" % reply.final)
    os.sync()

    def uploader(c):
        def work():
            c.send_line("putFile upload.bin %d 600 0" % total)
            send_bytes(c.sock, total)
            reply = c.read_reply()
            if not reply.ok:
                raise SystemExit("putFile: %s" % reply.final)
        return work

    seconds = run_parallel([uploader(c) for c in conns])
    for c in conns:
        c.command("quit")  # the session is removed (removeSessions)
        c.close()
    return seconds


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return line.split(":", 1)[1].strip()
    return "?"


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    counts = [int(n) for n in (sys.argv[3] if len(sys.argv) > 3 else "1,4,8").split(",")]
    total = mib << 20
    scratch = harness.Scratch("pyrelle-bench-upload-")
    try:
        scratch.write_config(maxMBytesPerSession=str(mib + 16), maxMBytesInSpoolDir="1000000",
                             maxOpenSessions=str(max(counts) + 1), reservedMBytes="0", logLevel="1",
                             removeSessions="on", **scratch.tool_lines())
        scratch.write_root_config()  # run as the invoking user, who owns the scratch directories
        daemon = harness.Daemon(scratch)
        try:
            if not daemon.wait_listening():
                raise SystemExit("the daemon does not listen:\n" + daemon.output())
            summary = []
            for n in counts:
                best_plain = best_daemon = None
                for i in range(rounds):
                    # Alternating the order spreads the page cache's writeback evenly.
                    if i % 2 == 0:
                        p = plain_run(scratch.spool, n, total)
                        d = daemon_run(daemon, n, total)
                    else:
                        d = daemon_run(daemon, n, total)
                        p = plain_run(scratch.spool, n, total)
                    rate = lambda s: n * total / s / 1048576
                    print("N=%d round %d: plain %.1f MiB/s, daemon %.1f MiB/s" % (n, i + 1, rate(p), rate(d)),
                          flush=True)
                    best_plain = p if best_plain is None else min(best_plain, p)
                    best_daemon = d if best_daemon is None else min(best_daemon, d)
                plain_rate = n * total / best_plain / 1048576
                daemon_rate = n * total / best_daemon / 1048576
                summary.append((n, plain_rate, daemon_rate))
            print("clients  plain MiB/s  daemon MiB/s  ratio")
            for n, plain_rate, daemon_rate in summary:
                print("%7d  %11.1f  %12.1f  %.3f" % (n, plain_rate, daemon_rate, daemon_rate / plain_rate))
            print("goal: ratio >= 0.9 for N = 1 and >= 0.8 for N = 8")
            print("daemon peak resident memory (VmHWM): %s" % vm_hwm(daemon.proc.pid))
        finally:
            daemon.stop()
    finally:
        scratch.cleanup()


if __name__ == "__main__":
    main()
