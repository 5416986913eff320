"""A server killed with SIGKILL in the middle of a burst of account changes,
configuration saves through the web editor and uploads starts again with whole files: the accounts file, the
configuration and every session's info file are the old or the new version,
no temporary file of an interrupted rewrite is left, every session's counts
equal the files on disk, and the anonymous session of the killed server is
not handed to the next anonymous client.
"""
import os
import random
import re
import threading
import time
import unittest

from pyrelle_harness import Daemon, slurp
from session_support import Server
from web_support import SITE, form, password, request

TEMPORARY = re.compile(r"\.tmp[A-Za-z0-9]{6}$")
INFO = re.compile(r"sizeInKBytes=(\d+)\nfiles=(\d+)\ntracks=(\d+)\n")
ACCOUNT_LINE = re.compile(r"[^:\n]+:[^:\n]+:[^:\n]+\n")
LOG_LEVEL = re.compile(r"^logLevel=.*$", re.M)


def without_log_level(text):
    return LOG_LEVEL.sub("logLevel=", text)


def kilobytes(size):
    return (size + 1023) // 1024


def session_on_disk(directory):
    """Counts of what a session directory holds: kilobytes (each file rounded
    up), files and track entries."""
    kb = files = 0
    tracks = [n for n in os.listdir(directory) if n.startswith("track")]
    for track in tracks:
        path = os.path.join(directory, track)
        if os.path.islink(path):
            continue
        if os.path.isfile(path):
            kb += kilobytes(os.path.getsize(path))
            continue
        for top, _, names in os.walk(path):
            for name in names:
                p = os.path.join(top, name)
                if os.path.isfile(p) and not os.path.islink(p):
                    kb += kilobytes(os.path.getsize(p))
                    files += 1
    return kb, files, len(tracks)


class Burst:
    """Clients that upload and change accounts until the server is gone."""

    def __init__(self, server, seed):
        self.server = server
        self.random = random.Random(seed)
        self.threads = []
        self.sent_password = self.acked_password = None
        self.new_accounts = []
        self.uploads = 0
        self.saves = 0
        self.config_versions = set()

    def run(self, target, *args):
        def guarded():
            try:
                target(*args)
            except (OSError, AssertionError, AttributeError):
                pass  # the server was killed under it
        t = threading.Thread(target=guarded, daemon=True)
        t.start()
        self.threads.append(t)

    def uploader(self, c, session, seed):
        rnd = random.Random(seed)
        r = c.command("newSession %s" % session)
        assert r.final == "OK ", r
        n = 0
        while True:
            n += 1
            kind = rnd.random()
            if kind < 0.6:
                size = rnd.randrange(0, 1 << 20)
                r = c.upload("putFile d%d/f%d %d 644 1000000000" % (n % 7, n, size), os.urandom(size))
            elif kind < 0.8:
                # In pieces; all but the last whole kilobytes, so the rounding
                # per piece equals the rounding of the file.
                assert c.command("putFileStart p/f%d" % n).final == "OK file created"
                for _ in range(rnd.randrange(1, 5)):
                    piece = rnd.randrange(1, 64) * 4096
                    assert c.upload("putFileContinue %d" % piece, os.urandom(piece)).final.startswith("OK")
                tail = rnd.randrange(0, 5000)
                assert c.upload("putFileContinue %d" % tail, os.urandom(tail)).final.startswith("OK")
                r = c.command("putFileEnd 644 1000000000")
            else:
                first = rnd.randrange(1, 128) * 1024
                r = c.upload("putTrack iso %d" % first, os.urandom(first))
                assert r.final == "OK file stored", r
                more = rnd.randrange(1, 128) * 1024
                r = c.upload("putTrack continue %d" % more, os.urandom(more))
            assert r.ok, r
            self.uploads += 1
            time.sleep(0.01)

    def account_changer(self, c, name):
        n = 0
        while True:
            n += 1
            self.sent_password = "pw%dx%d" % (n, self.random.randrange(1000))
            assert c.command("changePassword %s" % self.sent_password).final == "OK "
            self.acked_password = self.sent_password
            if n % 4 == 0:
                new = "dave%d" % n
                r = c.command("newAccount %s %s@example.org" % (new, new))
                assert r.final == "OK added", r
                self.new_accounts.append(new)


    def config_saver(self, port, admin_password, config_path):
        """Saves the server page of the editor again and again with another
        log level (the reload waits for the native clients, the file is
        written at once)."""
        n = 0
        while True:
            n += 1
            level = "4" if n % 2 else "5"
            page = request(port, "/config/server.html", method="POST",
                           body=form([("logLevel", level), ("password", admin_password)])).text
            assert "Invalid password" not in page
            self.config_versions.add(without_log_level(slurp(config_path)))
            self.saves += 1


class CrashConsistencyTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(maxOpenSessions=8, httpDir=SITE)
        self.addCleanup(self.server.stop)
        with open(self.server.scratch.config) as f:
            self.config_text = f.read()

    def restart(self):
        """A new daemon on the same files (the old one is gone)."""
        s = self.server.scratch
        env = s.env()
        env["PATH"] = self.server.maildir + ":" + env.get("PATH", "/usr/bin:/bin")
        self.server.daemon = Daemon(s, env=env)
        self.assertTrue(self.server.daemon.wait_for_output("waiting for request...", 15),
                        self.server.daemon.output())

    def burst_and_kill(self, seed):
        server = self.server
        clients = server.clients(4)
        anonymous, alice, bob, carol = clients
        # The anonymous client is the first connection of this server: its
        # session is the one the next server would hand to its first client.
        before = set(os.listdir(server.spool))
        self.assertEqual(anonymous.command("newSession").final, "OK ")
        (anonymous_id,) = set(os.listdir(server.spool)) - before
        for c, name in ((alice, "alice"), (bob, "bob"), (carol, "carol")):
            server.login(c, name)
        burst = Burst(server, seed)
        burst.run(burst.uploader, anonymous, "ignored", seed + 1)
        burst.run(burst.uploader, alice, "holiday%d" % seed, seed + 2)
        burst.run(burst.uploader, bob, "work%d" % seed, seed + 3)
        burst.run(burst.account_changer, carol, "carol")
        burst.run(burst.config_saver, server.scratch.port, password(server.scratch), server.scratch.config)
        time.sleep(2.0 + random.Random(seed).random())
        self.assertTrue(server.alive())
        server.daemon.proc.kill()
        server.daemon.proc.wait()
        for c in clients:
            c.close()
        for t in burst.threads:
            t.join(10)
        self.assertGreater(burst.uploads, 10)
        self.assertIsNotNone(burst.acked_password)
        self.assertGreater(burst.saves, 2)
        return burst, anonymous_id

    def check_after_restart(self, burst, anonymous_id):
        s = self.server.scratch
        output = self.server.daemon.output()
        # No temporary file of an interrupted rewrite, anywhere.
        for top in (s.confdir, s.spool):
            for d, _, names in os.walk(top):
                left = [n for n in names if TEMPORARY.search(n)]
                self.assertEqual(left, [], d)
        # The configuration is one that the editor saved, or the one before.
        config = slurp(s.config)
        self.assertIn(without_log_level(config), burst.config_versions | {without_log_level(self.config_text)})
        self.assertRegex(config, r"(?m)^logLevel=[45]$" if burst.saves else r"(?m)^logLevel=")

        accounts = slurp(os.path.join(s.confdir, "accounts"))
        lines = accounts.splitlines(True)
        for line in lines:
            self.assertRegex(line, ACCOUNT_LINE)
        names = [line.split(":", 1)[0] for line in lines]
        for name in ["alice", "bob", "carol"] + burst.new_accounts:
            self.assertEqual(names.count(name), 1, name)

        # Every session's info file is whole and counts what is on disk.
        self.assertFalse(os.path.exists(os.path.join(s.spool, anonymous_id)))
        sessions = total = 0
        for name in sorted(os.listdir(s.spool)):
            directory = os.path.join(s.spool, name)
            info = slurp(os.path.join(directory, "Pyrelle.info"))
            m = INFO.fullmatch(info)
            self.assertTrue(m, (name, info))
            self.assertEqual(tuple(int(v) for v in m.groups()), session_on_disk(directory), name)
            sessions += 1
            total += int(m.group(1))
        self.assertGreaterEqual(sessions, 2)
        self.assertIn("sessionsTotal=%d, sizeInKBytes = %d," % (sessions, total), output)

        # The password is the one before or after the change under way.
        c = self.server.daemon.native()
        c.greeting()
        self.assertEqual(c.command("setProtocol 4").final, "OK ")
        password = burst.acked_password
        r = c.command("login carol %s" % password)
        if r.final != "OK LOGIN completed":
            password = burst.sent_password
            r = c.command("login carol %s" % password)
        self.assertEqual(r.final, "OK LOGIN completed")
        self.server.passwords["carol"] = password
        c.close()

    def test_a_killed_server_starts_again_with_whole_files_and_true_counts(self):
        for round_ in range(2):
            with self.subTest(round=round_):
                burst, anonymous_id = self.burst_and_kill(100 * round_)
                self.restart()
                # The first anonymous client of the new server starts empty.
                c = self.server.daemon.native()
                c.greeting()
                before = set(os.listdir(self.server.spool))
                r = c.command("openSession")
                self.assertEqual((r.lines, r.final), (["HINT files 0", "HINT tracks 0"], "OK "))
                mine = set(os.listdir(self.server.spool)) - before
                self.assertEqual(c.command("quit").final, "OK ")
                c.close()
                for name in mine:
                    self.assertTrue(self.server.wait_gone(os.path.join(self.server.spool, name)))
                self.check_after_restart(burst, anonymous_id)


if __name__ == "__main__":
    unittest.main()
