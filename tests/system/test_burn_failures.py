"""A burn that goes wrong on the way, through the daemon in simulation mode
with one CD writer: the disc taken out during the write, a recorder that
dies in the middle of a write (killed, or quitting without its error
lines), a recorder that hangs after its first progress lines (stopped at
the idle limit), a recorder or mkisofs that prints nothing at all (and
exits, or says nothing until the server's time limit).

Each case must give the client the designed "ERR" (never the success line),
write a "sessions" record with the message, leave the session open, give
the drive back (the next client writes on the same drive) and leave the
server running.
"""
import os
import shutil
import tempfile
import time
import unittest

from burn_support import BurnServer, iso_files, read_until, upload_tree, wait_for
from pyrelle_harness import HELPERS, SharedServer

# The server's copy of mkisofs: the simulation kit's, unless the mode file
# asks it to say nothing and exit, to say nothing until it is stopped, or to
# answer "-print-size" and then die silently in the pipe to the recorder.
MKISOFS_STUB = """#!/bin/sh
mode=$(cat '{mode}' 2>/dev/null)
case "$mode" in
  silent-exit) exit 1 ;;
  silent-hang) exec sleep 600 ;;
  die-on-the-fly)
    case " $* " in
      *" -print-size "*) ;;
      *) exit 1 ;;
    esac ;;
esac
exec '{real}' "$@"
"""



class BurnFailureTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.mkdtemp(prefix="pyrelle-stub-")
        cls.mode = os.path.join(cls.bin, "mode")
        stub = os.path.join(cls.bin, "mkisofs")
        with open(stub, "w") as f:
            f.write(MKISOFS_STUB.format(mode=cls.mode, real=os.path.join(HELPERS, "mkisofs-dummy")))
        os.chmod(stub, 0o755)

        # A short idle limit for the recorder that hangs; the other runs print
        # every second at least.
        cls.server = BurnServer(drives=("cd",), mkisofsInternalPath=stub, maxOpenConnections=30, maxOpenSessions=30,
                                recorderIdleSeconds=4)
        cls.pool = cls.server.clients(24)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.bin, ignore_errors=True)

    def setUp(self):
        self.set_mkisofs("")
        s = self.server
        s.sim("speed", 0)
        s.sim("fault", 0, "clear")
        s.sim("insert", 0, "CD-R")

    def set_mkisofs(self, mode):
        with open(self.mode, "w") as f:
            f.write(mode)

    def client(self, suffix=""):
        c = self.pooled()
        self.server.login(c, "failing")
        name = self.id().rsplit(".", 1)[1][5:25] + suffix
        self.assertEqual(c.command("newSession %s" % name).final, "OK ")
        return c

    def start_burn(self, size=3 * 1024 * 1024, suffix=""):
        """A client with a tree in its session; returns the client and the tree."""
        c = self.client(suffix)
        files = {"failing/readme.txt": b"written after a failure\n", "big.bin": os.urandom(size)}
        upload_tree(c, files)
        self.assertTrue(c.command("setRockRidge").ok)
        self.before = len(self.server.session_log())
        return c, files

    def assert_failed(self, c, files, reply, message, lines=(), disc_left=True):
        """The failure as designed, and everything given back."""
        s = self.server
        everything = list(lines) + reply.lines + [reply.final]
        self.assertEqual(reply.final, "ERR " + message, everything[-40:])
        self.assertNotIn("OK cdrecord success", everything)
        self.assertTrue(s.alive())
        records = s.session_log()[self.before:]
        self.assertEqual([r.split()[6:] for r in records], [["S", message.replace(" ", "_")]], records)
        self.assertTrue(s.cdinfos()[-1].endswith(" " + message.replace(" ", "_")), s.cdinfos()[-3:])
        # ejectOnDone is on: a disc left in the drive was ejected.
        if disc_left:
            self.assertTrue(wait_for(lambda: "tray open" in s.sim("status", 0)), s.sim("status", 0))
        else:
            self.assertIn("medium none", s.sim("status", 0))
        self.assertEqual(c.command("noop").final, "OK ")

        # The drive is free: the next client writes on it.
        self.set_mkisofs("")
        s.sim("speed", 0)
        s.sim("fault", 0, "clear")
        s.sim("insert", 0, "CD-R")
        other = self.client(suffix="n")
        upload_tree(other, {"next.txt": b"the next client\n"})
        self.assertTrue(other.command("setRockRidge").ok)
        self.assertEqual(other.command("burnSession").final, "OK cdrecord success")
        self.assertEqual(iso_files(s.image(0)), {"next.txt": b"the next client\n"})

        # The failed burn left its session open with its files: it can be burnt again.
        s.sim("insert", 0, "CD-R")
        again = c.command("burnSession")
        self.assertEqual(again.final, "OK cdrecord success", again.lines[-20:])
        self.assertEqual(iso_files(s.image(0)), files)
        self.assertEqual(s.session_log()[-1].split()[6:], ["S", "OK"])

    # ---- (1) the disc taken out during the write

    def test_disc_taken_out_or_tray_opened_during_the_write(self):
        # The disc pulled out leaves an empty drive; a tray opened keeps it.
        for action, disc_left in (("remove", False), ("open", True)):
            with self.subTest(action=action):
                self.setUp()
                s = self.server
                c, files = self.start_burn(4 * 1024 * 1024, suffix=action[0])
                s.sim("speed", 4)
                c.send_line("burnSession")
                lines = read_until(c, lambda l: l.startswith(("HINT Track 01: 1 of", "OK", "ERR")))
                self.assertTrue(lines[-1].startswith("HINT Track 01: 1 of"), lines[-20:])
                s.sim(action, 0)
                reply = c.read_reply()
                self.assert_failed(c, files, reply, "medium not present - tray open", lines, disc_left=disc_left)

    # ---- (2) a recorder that dies in the middle of the write

    def test_recorder_killed_or_quitting_without_its_error_lines_in_the_middle_of_the_write(self):
        for fault in ("die-midway", "quit-midway"):
            with self.subTest(fault=fault):
                self.setUp()  # a blank disc and no fault, as for a test of its own
                c, files = self.start_burn(suffix=fault[0])
                self.server.sim("fault", 0, fault)
                reply = c.command("burnSession")
                self.assertIn("cdrecord started", reply.hints())
                self.assert_failed(c, files, reply, "unknown cdrecord error")

    def test_recorder_hanging_after_its_first_progress_lines(self):
        c, files = self.start_burn()
        self.server.sim("fault", 0, "hang")
        began = time.time()
        reply = c.command("burnSession")
        self.assertGreaterEqual(time.time() - began, 4)
        self.assertTrue(any(h.startswith("Track 01: ") for h in reply.hints()), reply.hints())
        self.assert_failed(c, files, reply, "cdrecord printed nothing for 4 seconds and was stopped")

    # ---- (3) a tool that prints nothing at all

    def test_silent_recorder(self):
        c, files = self.start_burn()
        self.server.sim("fault", 0, "silent")
        reply = c.command("burnSession")
        self.assertIn("cdrecord started", reply.hints())
        self.assertFalse(any(h.startswith("Track 01") for h in reply.hints()), reply.hints())
        self.assert_failed(c, files, reply, "unknown cdrecord error")

    def test_silent_mkisofs_that_exits(self):
        c, files = self.start_burn()
        self.set_mkisofs("silent-exit")
        reply = c.command("burnSession")
        self.assertIn("making image", reply.hints())
        self.assertNotIn("cdrecord started", reply.hints())
        self.assert_failed(c, files, reply, "can't make CD-image")

    def test_mkisofs_dying_silently_in_the_pipe_to_the_recorder(self):
        c, files = self.start_burn()
        self.set_mkisofs("die-on-the-fly")
        reply = c.command("burnSession")
        self.assertIn("cdrecord started", reply.hints())
        self.assert_failed(c, files, reply, "unknown cdrecord error")

    def test_silent_mkisofs_until_the_time_limit(self):
        c, files = self.start_burn()
        self.set_mkisofs("silent-hang")
        c.sock.settimeout(200)
        began = time.time()
        reply = c.command("burnSession")
        self.assertGreaterEqual(time.time() - began, 119)
        self.assertIn("making image", reply.hints())
        self.assertNotIn("cdrecord started", reply.hints())
        self.assert_failed(c, files, reply, "mkisofs timeout")


if __name__ == "__main__":
    unittest.main()
