"""Fault and load test of the daemon on loopback: 50 native clients open
sessions, upload trees and tracks in pieces and disconnect in the middle of
uploads, while web clients (some of them slow) come and go. Afterwards the
spool's accounting covers what is on disk, no session of a gone connection
is left, and the daemon's descriptors, threads and memory are back near
their idle values.

PYRELLE_LOAD_SECONDS sets the duration (120 s by default, 30 s in the
sanitizer builds, whose daemon is several times slower)."""
import os
import random
import re
import socket
import threading
import time
import unittest

from pyrelle_harness import wait_until  # puts the client on the path
from pyrelle_client import NativeClient
from session_support import Server, tone_wav, read

SANITIZED = os.environ.get("PYRELLE_SANITIZE", "OFF").upper() not in ("", "OFF", "0", "FALSE", "NO")
SECONDS = float(os.environ.get("PYRELLE_LOAD_SECONDS", "30" if SANITIZED else "120"))
NATIVE_CLIENTS = 50
NAMED_CLIENTS = 25  # the others work anonymously
HTTP_CONNECTIONS = 100
# Resident memory the daemon may have grown by after the load, in KiB. The
# sanitizers keep freed memory in quarantine and shadow, so their builds get
# a wider bound.
RSS_BOUND_KB = (512 if SANITIZED else 64) * 1024


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, key, n=1):
        with self.lock:
            self.values[key] = self.values.get(key, 0) + n


class LoadTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(maxOpenConnections=80, maxOpenSessions=60, maxMBytesPerSession=50,
                             maxMBytesInSpoolDir=4000)
        self.addCleanup(self.server.stop)
        self.pid = self.server.daemon.proc.pid
        # No connection yet: the main and the signal thread (and whatever a
        # sanitizer runs beside them).
        self.start_threads = self.threads()
        self.wav = read(tone_wav(os.path.join(self.server.scratch.dir, "tone.wav"), 0.5))
        # The accounts of the named clients, made before the load starts.
        clients = self.server.clients(NAMED_CLIENTS)
        for i, c in enumerate(clients):
            self.server.login(c, "load%d" % i)
            c.close()
        self.assertTrue(wait_until(lambda: self.threads() == self.start_threads, 30))

    def threads(self):
        return proc_status(self.pid, "Threads")

    # ------------------------------------------------------------ clients

    def native_worker(self, index, deadline, counters, errors):
        rng = random.Random(index)
        named = index < NAMED_CLIENTS
        iteration = 0
        while time.time() < deadline:
            iteration += 1
            try:
                c = NativeClient("127.0.0.1", self.server.scratch.port, 60)
                greeting = c.greeting()
                counters.add("connections")
                if not greeting.ok:
                    errors.append("greeting %r" % greeting.final)
                    c.close()
                    continue
                self.session(c, rng, index, iteration, named, counters, errors)
            except OSError as e:
                errors.append("client %d: %s" % (index, e))

    def command(self, c, line, counters, expect="OK"):
        r = c.command(line)
        counters.add("requests")
        if r.final is None or not r.final.startswith(expect):
            raise AssertionError("%s -> %r" % (line, r.final))
        return r

    def upload(self, c, line, data, counters):
        r = c.upload(line, data)
        counters.add("requests")
        counters.add("bytes", len(data))
        if not r.ok:
            raise AssertionError("%s -> %r" % (line, r.final))

    def session(self, c, rng, index, iteration, named, counters, errors):
        try:
            if named:
                self.command(c, "setProtocol 4", counters)
                user = "load%d" % index
                self.command(c, "login %s %s" % (user, self.server.passwords[user]), counters)
                self.command(c, "newSession s%d" % (iteration % 3), counters)
            else:
                self.command(c, "system Linux", counters)
                self.command(c, "user %d anon%d" % (2000 + index, index), counters)
                self.command(c, "newSession any", counters)
            # A tree of small files, a file in pieces, a track in pieces.
            for k in range(rng.randint(1, 4)):
                data = os.urandom(rng.randint(0, 40000))
                self.upload(c, "putFile d%d/e%d/f.bin %d 644 1000000000" % (iteration, k, len(data)), data,
                            counters)
            self.command(c, "putFileStart big%d.bin" % iteration, counters)
            for _ in range(rng.randint(1, 5)):
                piece = os.urandom(rng.randint(1, 60000))
                self.upload(c, "putFileContinue %d" % len(piece), piece, counters)
            if rng.random() < 0.3:
                # Gone in the middle of an upload: announced bytes never come.
                c.send_raw(b"putFileContinue 100000\n" + os.urandom(rng.randint(0, 5000)))
                counters.add("requests")
                counters.add("cut uploads")
                c.sock.close()
                return
            self.command(c, "putFileEnd 644 1000000000", counters)
            half = len(self.wav) // 2
            self.upload(c, "putTrack wav %d" % half, self.wav[:half], counters)
            if rng.random() < 0.2:
                c.send_raw(b"putTrack continue %d\n" % (len(self.wav) - half) + self.wav[half:half + 1000])
                counters.add("requests")
                counters.add("cut uploads")
                c.sock.close()
                return
            self.upload(c, "putTrack continue %d" % (len(self.wav) - half), self.wav[half:], counters)
            if named:
                self.command(c, "closeSession", counters)
            self.command(c, "quit", counters)
        except AssertionError as e:
            errors.append("client %d: %s" % (index, e))
        finally:
            c.close()

    def web_worker(self, index, count, deadline, counters, errors):
        rng = random.Random(1000 + index)
        port = self.server.scratch.port
        spacing = max(0.0, (deadline - time.time()) / (count + 1))
        for n in range(count):
            kind = n % 4
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
                request = b"GET /index.html HTTP/1.0\r\n\r\n"
                if kind == 1:
                    # A slow client: the request a few bytes at a time.
                    for i in range(0, len(request), 4):
                        s.sendall(request[i:i + 4])
                        time.sleep(0.05)
                else:
                    s.sendall(request)
                if kind == 2:
                    time.sleep(2)  # reads late
                data = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                if kind == 3:
                    # Keeps sending after the answer, for a while.
                    try:
                        for _ in range(3):
                            s.sendall(b"x")
                            time.sleep(0.5)
                    except OSError:
                        pass
                s.close()
                counters.add("http")
                if not data.startswith(b"HTTP/1.0 "):
                    errors.append("web %d/%d: %r" % (index, n, data[:60]))
            except OSError as e:
                errors.append("web %d/%d: %s" % (index, n, e))
            time.sleep(spacing * rng.uniform(0.5, 1.5))

    # ------------------------------------------------------------ checks

    def spool_check(self):
        """Per session: the accounted KB of its info file and the KB on disk."""
        spool = self.server.spool
        result = {}
        for name in sorted(os.listdir(spool)):
            path = os.path.join(spool, name)
            kb = 0
            for root, dirs, files in os.walk(path):
                for f in files:
                    if root == path and f == "Pyrelle.info":
                        continue
                    kb += (os.lstat(os.path.join(root, f)).st_size + 1023) // 1024
            info = self.server.info(name) if os.path.exists(os.path.join(path, "Pyrelle.info")) else ""
            m = re.search(r"sizeInKBytes=(\d+)", info)
            result[name] = (int(m.group(1)) if m else None, kb)
        return result

    def test_load_with_faults(self):
        idle_fds = open_descriptors(self.pid)
        idle_threads = self.threads()
        idle_rss = proc_status(self.pid, "VmRSS")
        counters = Counters()
        errors = []
        deadline = time.time() + SECONDS
        workers = [threading.Thread(target=self.native_worker, args=(i, deadline, counters, errors))
                   for i in range(NATIVE_CLIENTS)]
        web_threads = 5
        workers += [threading.Thread(target=self.web_worker,
                                     args=(i, HTTP_CONNECTIONS // web_threads, deadline, counters, errors))
                    for i in range(web_threads)]
        peak_threads = 0
        for w in workers:
            w.start()
        while any(w.is_alive() for w in workers):
            peak_threads = max(peak_threads, self.threads())
            time.sleep(0.5)
        for w in workers:
            w.join()
        self.assertTrue(self.server.alive(), self.server.log()[-3000:])

        back = wait_until(lambda: self.threads() == idle_threads and open_descriptors(self.pid) == idle_fds, 60)
        after_fds = open_descriptors(self.pid)
        after_threads = self.threads()
        after_rss = proc_status(self.pid, "VmRSS")
        spool = self.spool_check()
        figures = ("load: %.0f s, %d native clients, %d connections, %d requests, %d bytes uploaded, "
                   "%d cut uploads, %d web connections; descriptors %d -> %d, threads %d -> %d (peak %d), "
                   "resident KiB %d -> %d; %d sessions left, %d KB accounted, %d KB on disk" %
                   (SECONDS, NATIVE_CLIENTS, counters.values.get("connections", 0),
                    counters.values.get("requests", 0), counters.values.get("bytes", 0),
                    counters.values.get("cut uploads", 0), counters.values.get("http", 0),
                    idle_fds, after_fds, idle_threads, after_threads, peak_threads, idle_rss, after_rss,
                    len(spool), sum(a or 0 for a, _ in spool.values()), sum(d for _, d in spool.values())))
        print("\n" + figures, flush=True)

        self.assertEqual(errors[:20], [])
        self.assertGreaterEqual(counters.values.get("connections", 0), NATIVE_CLIENTS)
        self.assertEqual(counters.values.get("http", 0), HTTP_CONNECTIONS)
        self.assertTrue(back, figures)
        self.assertLessEqual(after_rss - idle_rss, RSS_BOUND_KB, figures)
        # Only the named sessions stay; every anonymous and temporary session
        # left with its connection.
        named = re.compile(r"load\d+-s[0-2]$")
        self.assertEqual([n for n in spool if not named.match(n)], [], figures)
        # Every session's info file counts at least what its files hold, so
        # the space limits hold. The store rounds each piece it writes up to
        # a whole KB, not each file, so a file that arrived in many pieces is
        # counted a little above its size: bounded here at 2 % in all.
        self.assertEqual({n: v for n, v in spool.items() if v[0] is None or v[0] < v[1]}, {}, figures)
        accounted = sum(a for a, _ in spool.values())
        on_disk = sum(d for _, d in spool.values())
        self.assertLessEqual(accounted - on_disk, on_disk // 50, figures)


if __name__ == "__main__":
    unittest.main()
