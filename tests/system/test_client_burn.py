"""Burning with the command-line client `pyrelle` through the daemon in
simulation mode, one virtual CD writer: a tree written and verified, then
read back from the virtual disc with the real isoinfo; the progress as
JSON events and as plain lines; an audio CD from MP3 and WAV; a disc the
server refuses, shown in words, then another taken; a failing write and a
failing verify (exit 4); Ctrl-C in the queue and in the wait for a disc,
leaving no reservation behind."""
import os
import signal
import subprocess
import threading
import time
import unittest

from burn_support import BurnServer, iso_files, iso_files_listed, make_tree, wait_for
from client_support import CLIENT, client_env, run
from session_support import tone_mp3, tone_wav, tools_present
from web_support import SITE


class Live:
    """A client running in the background, its JSON events collected."""

    def __init__(self, args, env):
        import json
        import sys
        self.proc = subprocess.Popen([sys.executable, CLIENT] + args + ["--json"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.events = []
        self.cond = threading.Condition()

        def read():
            for line in self.proc.stdout:
                with self.cond:
                    self.events.append(json.loads(line))
                    self.cond.notify_all()
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

    def wait_for(self, name, timeout=60, **match):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events:
                    if e["event"] == name and all(e.get(k) == v for k, v in match.items()):
                        return e
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    raise AssertionError("no %s event: %r %s" % (name, self.events, self.proc.stderr.read()
                                                                 if self.proc.poll() is not None else ""))
                self.cond.wait(min(left, 0.5))

    def kill(self):
        """Cleanup: a client left behind by a failed test must not hold the drive."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if not f.closed:
                f.close()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout=120):
        code = self.proc.wait(timeout)
        self.reader.join(10)
        self.stderr = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def kinds(self):
        return [e["event"] for e in self.events]


class ClientBurnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("cd",), waitForCD=3, httpDir=SITE)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def env(self):
        return client_env(self.server.scratch.port)

    def live(self, args):
        c = Live(args, self.env())
        self.addCleanup(c.kill)
        return c

    def tree(self, name, files):
        root = os.path.join(self.server.scratch.dir, name)
        make_tree(root, files)
        return root

    def test_tree_burned_with_verify_and_read_back(self):
        s = self.server
        files = {"readme.txt": b"written by pyrelle\n", "photos/2024 summer/beach.jpg": os.urandom(300000),
                 "ünïcode/日本.txt": b"names", "percent%20sign.txt": b"%", "big.bin": os.urandom(5 << 20)}
        src = self.tree("tree-verify", files)
        os.makedirs(os.path.join(src, "empty"))
        s.sim("insert", 0, "CD-R")
        r = run(["burn", src, "--verify", "--volume-id", "Summer 2024", "--json"], self.env())
        self.assertEqual(r.code, 0, r)
        kinds = r.kinds()
        for k in ("estimate", "connected", "upload_start", "upload_done", "reserved", "disc", "step", "write",
                  "verify", "result"):
            self.assertIn(k, kinds)
        order = [kinds.index(k) for k in ("upload_done", "reserved", "disc", "write", "verify", "result")]
        self.assertEqual(order, sorted(order))
        writes = [e["percent"] for e in r.events() if e["event"] == "write"]
        self.assertEqual(writes, sorted(writes))
        self.assertEqual(writes[-1], 100)
        self.assertEqual([e["percent"] for e in r.events() if e["event"] == "verify"][-1], 100)
        steps = [e["step"] for e in r.events() if e["event"] == "step"]
        self.assertEqual([x for x in steps if x in ("image", "writing", "fixating", "verifying")],
                         ["image", "writing", "fixating", "verifying"])
        self.assertEqual(r.event("result"), dict(r.event("result"), ok=True, exit=0,
                                                 text="the disc is written and verified"))
        back = iso_files(s.image(0))
        self.assertEqual(back.pop("empty"), b"")        # the empty directory, read as a file
        self.assertEqual(back, files)
        header = subprocess.run(["isoinfo", "-d", "-i", s.image(0)], check=True, stdout=subprocess.PIPE,
                                text=True).stdout
        self.assertIn("Volume id: Summer 2024", header)
        joliet = subprocess.run(["isoinfo", "-J", "-f", "-i", s.image(0)], check=True,
                                stdout=subprocess.PIPE).stdout.decode("latin-1")
        self.assertIn("/photos/2024 summer/beach.jpg", joliet)

        # The same without a terminal: plain lines, every ten percent.
        s.sim("insert", 0, "CD-R")
        r = run(["burn", src], self.env())
        self.assertEqual(r.code, 0, r)
        lines = r.stdout.splitlines()
        for expected in ("uploading 5 files", "drive reserved; waiting for a disc", "disc accepted",
                         "making the image", "writing", "write: 100%", "fixating", "the disc is written"):
            self.assertTrue(any(l.startswith(expected) for l in lines), (expected, lines))
        self.assertEqual(r.stderr, "")

    @unittest.skipUnless(tools_present(), "sox, lame, mpg123 needed")
    def test_audio_cd_from_mp3_and_wav(self):
        s = self.server
        d = os.path.join(s.scratch.dir, "audio")
        os.makedirs(d, exist_ok=True)
        mp3 = tone_mp3(os.path.join(d, "first.mp3"), 3)
        wav = tone_wav(os.path.join(d, "second.wav"), 2)
        s.sim("insert", 0, "CD-R")
        r = run(["audio", mp3, wav, "--json"], self.env())
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.event("estimate")["tracks"], 2)
        self.assertAlmostEqual(r.event("estimate")["seconds"], 5, delta=0.3)
        self.assertEqual(r.event("result")["text"], "the disc is written")
        status = s.sim("status", 0)
        self.assertEqual(status.count("audio"), 2, status)

    def test_trees_of_many_small_files_and_of_mixed_sizes(self):
        # More commands than the upload's window of outstanding replies, each
        # far smaller than a send: the upload once waited on replies to
        # commands it had not sent yet, and hung at about a fifth.
        s = self.server
        tiny = {"d%03d/f%03d" % (i // 200, i % 200): b"%05d" % i for i in range(20000)}
        mixed = {"small/%04d.txt" % i: os.urandom(i * 7 % 900) for i in range(1500)}
        mixed.update({"medium/%d.bin" % i: os.urandom(70000 + i) for i in range(5)})
        mixed.update({"large.bin": os.urandom((4 << 20) + 12345), "empty.txt": b""})
        for name, files in (("tree-tiny", tiny), ("tree-mixed", mixed)):
            with self.subTest(name):
                src = self.tree(name, files)
                s.sim("insert", 0, "CD-R")
                r = run(["burn", src, "--json"], self.env(), timeout=60)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.event("upload_done")["files"], len(files), r.event("upload_done"))
                self.assertEqual(iso_files_listed(s.image(0)), files)
                self.assertTrue(wait_for(lambda: "tray open" in s.sim("status", 0)))

    def test_refused_disc_in_words_then_another_taken(self):
        s = self.server
        src = self.tree("tree-key", {"a.txt": b"with a key"})
        s.sim("insert", 0, "CD-R")
        r = run(["burn", src, "--key", "alice", "--multi"], self.env())
        self.assertEqual(r.code, 0, r)
        s.sim("close", 0)
        live = self.live(["burn", src, "--key", "bob", "--medium", "CD-R"])
        refused = live.wait_for("medium")
        self.assertEqual(refused["code"], 905)
        self.assertEqual(refused["text"], "the drive holds a CD-R with another key — ejected")
        # The server ejects right after saying so; a disc put in before that would be ejected too.
        self.assertTrue(wait_for(lambda: "tray open" in s.sim("status", 0)))
        s.sim("insert", 0, "CD-R")
        self.assertEqual(live.finish(), 0, live.events)
        self.assertTrue(live.wait_for("result")["ok"])

    def test_blank_a_rewritable_disc(self):
        s = self.server
        src = self.tree("tree-rw", {"old.txt": b"to be blanked"})
        s.sim("insert", 0, "CD-RW")
        self.assertEqual(run(["burn", src], self.env()).code, 0)
        self.assertIn("1 session", s.sim("status", 0))
        s.sim("close", 0)
        r = run(["blank", "fast", "--json"], self.env())
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.event("blank")["percent"], 100)
        self.assertEqual(r.event("result")["text"], "the disc is blank")
        self.assertNotIn("1 session", s.sim("status", 0))

    def test_offline_burn_goes_on_without_the_client(self):
        s = self.server
        src = self.tree("tree-offline", {"offline.txt": b"written while nobody listened"})
        s.sim("remove", 0)
        r = run(["burn", src, "--offline", "--json"], self.env())
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.event("result")["text"], "the drive is reserved; the server writes the disc on its own")
        s.sim("insert", 0, "CD-R")
        # The server ejects the disc when it is done.
        self.assertTrue(wait_for(lambda: "tray open" in s.sim("status", 0), 60))
        self.assertEqual(iso_files(s.image(0)), {"offline.txt": b"written while nobody listened"})

    def test_failing_write_and_failing_verify(self):
        s = self.server
        src = self.tree("tree-faults", {"big.bin": os.urandom(3 << 20), "small.txt": b"x" * 100})
        s.sim("insert", 0, "CD-R")
        s.sim("fault", 0, "write-error")
        r = run(["burn", src, "--json"], self.env())
        self.assertEqual(r.code, 4, r)
        self.assertEqual(r.event("result")["text"], "writing failed: write error")
        s.sim("fault", 0, "clear")
        s.sim("insert", 0, "CD-R")
        s.sim("fault", 0, "verify-mismatch")
        r = run(["burn", src, "--verify"], self.env())
        self.assertEqual(r.code, 4, r)
        self.assertIn("verify failed: 1 verify errors", r.stderr)
        s.sim("fault", 0, "clear")

    def test_ctrl_c_in_the_waits_leaves_no_reservation(self):
        s = self.server
        src = self.tree("tree-queue", {"q.txt": b"queued"})
        s.sim("remove", 0)
        first = self.live(["burn", src])
        first.wait_for("reserved")                     # holds the drive, waits for a disc
        drives = run(["drives", "--json"], self.env()).event("drives")
        writer = drives["status"]["writers"][0]
        self.assertTrue(writer["state"].startswith("reserved"), writer)
        self.assertRegex(writer["detail"], r"^00:0[0-3]:\d\d$")   # the time left of the wait for a disc
        second = self.live(["burn", src])
        self.assertEqual(second.wait_for("queue")["rank"], 1)
        second.interrupt()
        self.assertEqual(second.finish(), 130)
        result = second.wait_for("result")
        self.assertEqual(result["text"], "cancelled: waiting for writer cancelled; no drive is held")
        # A third client is behind the first only: the second left the queue.
        third = self.live(["burn", src])
        self.assertEqual(third.wait_for("queue")["rank"], 1)
        first.interrupt()
        self.assertEqual(first.finish(), 130)
        self.assertEqual(first.wait_for("result")["text"], "cancelled: reservation cancelled; no drive is held")
        # The drive is free again: the third one gets it and writes.
        third.wait_for("reserved")
        s.sim("insert", 0, "CD-R")
        self.assertEqual(third.finish(), 0, third.events)
        self.assertEqual(iso_files(s.image(0)), {"q.txt": b"queued"})
        self.assertIn("Server::waitForService cancelled", s.log())

    def test_ctrl_c_in_the_upload_leaves_a_working_server(self):
        s = self.server
        # Far more than the socket buffers hold or the client sends (at GB/s)
        # before the daemon below is stopped; sparse, so it costs no disk.
        src = self.tree("tree-interrupted", {"large.bin": b""})
        os.truncate(os.path.join(src, "large.bin"), 512 << 20)
        live = self.live(["burn", src])
        live.wait_for("upload_start")
        # The daemon stopped for a moment: the client is surely still sending.
        pid = s.daemon.proc.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            time.sleep(0.3)
            live.interrupt()
            self.assertEqual(live.finish(), 130)
        finally:
            os.kill(pid, signal.SIGCONT)
        self.assertEqual(live.wait_for("result")["text"], "interrupted")
        self.assertTrue(wait_for(s.writers_free), s.log()[-3000:])
        # The next burn is served as usual.
        s.sim("insert", 0, "CD-R")
        small = self.tree("tree-after", {"after.txt": b"after the interrupt\n"})
        r = run(["burn", small], self.env())
        self.assertEqual(r.code, 0, r)
        self.assertEqual(iso_files(s.image(0)), {"after.txt": b"after the interrupt\n"})


class ClientCopyTest(unittest.TestCase):
    """`pyrelle copy`: the CD in one drive copied to a blank disc in the other."""

    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("cd", "cd"), waitForCD=3)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_copy_a_cd(self):
        s = self.server
        src = os.path.join(s.scratch.dir, "master")
        files = {"one.txt": b"the master disc\n", "sub/two.bin": os.urandom(200000)}
        make_tree(src, files)
        master = os.path.join(s.scratch.dir, "master.iso")
        subprocess.run(["genisoimage", "-quiet", "-R", "-o", master, src], check=True)
        live = Live(["copy", "--verify"], client_env(s.scratch.port))
        self.addCleanup(live.kill)
        ask = live.wait_for("insert")
        self.assertRegex(ask["text"], r"^Please insert the master CD into the drive No\. 1 \(.*\)!$")
        self.assertTrue(wait_for(lambda: "tray open" in s.sim("status", 0)))
        s.sim("insert", 0, "CD-R", "--image", master)
        live.wait_for("reserved")
        s.sim("insert", 1, "CD-R")
        self.assertEqual(live.finish(), 0, (live.events, live.stderr))
        self.assertEqual(live.wait_for("result")["text"], "the copy is written and verified")
        self.assertIn("writing", [e.get("step") for e in live.events])
        self.assertEqual(iso_files(s.image(1)), files)


class ClientDvdTest(unittest.TestCase):
    """`pyrelle burn --medium DVD+RW` on a virtual DVD writer: the growisofs
    path, its progress and a second session, read back."""

    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("dvd",), waitForCD=3)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_dvd_written_then_appended(self):
        s = self.server
        first = {"first.txt": b"session one\n", "data/big.bin": os.urandom(3 << 20)}
        second = {"second.txt": b"session two\n"}
        src1 = os.path.join(s.scratch.dir, "dvd1")
        src2 = os.path.join(s.scratch.dir, "dvd2")
        make_tree(src1, first)
        make_tree(src2, second)
        s.sim("insert", 0, "DVD+RW")
        env = client_env(s.scratch.port)
        r = run(["burn", src1, "--medium", "DVD+RW", "--multi", "--json"], env)
        self.assertEqual(r.code, 0, r)
        writes = [e["percent"] for e in r.events() if e["event"] == "write"]
        self.assertTrue(writes and writes == sorted(writes) and writes[-1] == 100, writes)
        self.assertEqual(r.event("result")["ok"], True)
        self.assertEqual(iso_files(s.image(0)), first)

        # The same disc again: its file system grows by the second tree.
        s.sim("close", 0)
        r = run(["burn", src2, "--medium", "DVD+RW", "--multi"], env)
        self.assertEqual(r.code, 0, r)
        self.assertIn("the disc is written", r.stdout)
        self.assertEqual(iso_files(s.image(0)), dict(first, **second))


if __name__ == "__main__":
    unittest.main()
