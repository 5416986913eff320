"""The burn flow beyond one plain write, through the daemon in simulation
mode with two CD writers: copies, audio CDs, blanking, keys on a second
session, the medium filters while a burn waits for a disc, copying a CD
with the recorder, verifying, burning offline, and two clients writing on
two drives at once.
"""
import os
import re
import subprocess
import threading
import unittest

from pyrelle_harness import SharedServer
from burn_support import BurnServer, iso_files, iso_header, make_tree, read_until, upload_tree, wait_for
from session_support import read, tone_mp3, tone_wav
from web_support import SITE



class BurnFlowTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("cd", "cd"), httpDir=SITE, cdrdao="off", maxOpenConnections=20, maxOpenSessions=20)
        cls.pool = cls.server.clients(19)

    def setUp(self):
        # A burn records its usage before it ejects and gives its drive back:
        # drives prepared while an earlier test's burn was still ending would
        # have their fresh disc ejected.
        self.assertTrue(wait_for(self.server.writers_free, 60), self.server.log()[-3000:])
        self.server.empty_drives(0, 1)

    def session_name(self, suffix=""):
        return self.id().rsplit(".", 1)[1][5:25] + suffix

    def client(self, user="flow", session=True, suffix=""):
        c = self.pooled()
        self.server.login(c, user)
        if session:
            self.assertEqual(c.command("newSession %s" % self.session_name(suffix)).final, "OK ")
        return c

    def test_two_copies_are_written_verified_and_recorded(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        c = self.client()
        files = {"a.txt": b"first\n", "b/c.bin": os.urandom(70000)}
        upload_tree(c, files)
        for line in ("setRockRidge", "setCopies 2", "setVerify"):
            self.assertTrue(c.command(line).ok, line)
        before = len(s.session_log())
        c.send_line("burnSession")
        first = read_until(c, lambda l: l == "HINT CD detected")
        # The first copy, verified and ejected, then the wait for the second disc.
        lines = read_until(c, lambda l: l == "HINT writer reserved")
        self.assertIn("HINT verifying", lines)
        self.assertTrue(any(l.startswith("Pyrecheck verify OK") for l in lines), lines)
        drive = 0 if "tray open" in s.sim("status", 0) else 1
        self.assertEqual(iso_files(s.image(drive)), files)
        with open(s.image(drive), "rb") as f:
            first_disc = f.read()
        s.sim("insert", drive, "CD-R")
        reply = c.read_reply()
        self.assertEqual(reply.final, "OK cdrecord success", first + lines + reply.lines)
        # The copies of one burn are one image, time stamps and all.
        with open(s.image(drive), "rb") as f:
            self.assertTrue(f.read() == first_disc, "the second copy differs from the first")
        self.assertEqual(reply.hints().count("making image"), 0, reply.hints())
        self.assertEqual([l.split()[6:] for l in s.session_log()[before:]], [["S", "OK"], ["S", "OK"]])
        log = s.log()
        self.assertIn("cdrecord success (copy 1)", log)
        self.assertIn("cdrecord success (copy 2)", log)

    def test_audio_cd_from_an_mp3_and_a_wav_track(self):
        s = self.server
        mp3 = tone_mp3(os.path.join(s.scratch.dir, "t.mp3"), 2)
        wav = tone_wav(os.path.join(s.scratch.dir, "t.wav"), 1)
        s.sim("insert", 0, "CD-R")
        c = self.client()
        for kind, path in (("mp3", mp3), ("wav", wav)):
            data = read(path)
            self.assertEqual(c.upload("putTrack %s %d" % (kind, len(data)), data).final, "OK file stored")
        session_dir = s.session_dir("flow-" + self.session_name())
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertNotIn("making image", reply.hints())
        disc_dir = os.path.dirname(s.image(0))
        for number in (1, 2):
            stored = read(os.path.join(session_dir, "track%03d.wav" % number))[44:]
            written = read(os.path.join(disc_dir, "audio-%02d.cdda" % number))
            self.assertEqual(written[:len(stored)], stored, number)
            self.assertLess(len(written) - len(stored), 2352 * 2)
        self.assertEqual(s.session_log()[-1].split()[6:], ["I", "OK"])

    def test_blank_fast_reports_progress_to_100(self):
        s = self.server
        src = os.path.join(s.scratch.dir, "blanksrc")
        make_tree(src, {"x.txt": b"x"})
        image = os.path.join(s.scratch.dir, "blank.iso")
        subprocess.run(["genisoimage", "-quiet", "-o", image, src], check=True)
        s.sim("insert", 0, "CD-RW", "--image", image)
        s.sim("insert", 1, "CD-RW", "--image", image)
        c = self.client(session=False)
        reply = c.command("blank fast")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertIn("cdrecord started", reply.hints())
        self.assertEqual(reply.hints()[-1], "percentDone 100.000000")
        self.assertIn("blank", s.sim("status", 0))
        # Blanking writes no usage record; a CD-R cannot be blanked.
        s.sim("insert", 0, "CD-R", "--image", image)
        s.sim("insert", 1, "CD-R", "--image", image)
        reply = c.command("blank all")
        self.assertTrue(reply.final.startswith("ERR "), reply)
        self.assertEqual(c.command("noop").final, "OK ")

    def test_blank_toc_on_a_cd_r_is_ignored(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        c = self.client()
        upload_tree(c, {"f.txt": b"on a CD-R\n"})
        self.assertTrue(c.command("setBlankTOC").ok)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertIn("blanking TOC", reply.hints())

    def test_second_session_with_a_key_and_a_foreign_key_refused(self):
        s = self.server
        s.sim("insert", 0, "CD-RW")
        s.sim("remove", 1)
        c = self.client()
        upload_tree(c, {"first.txt": b"session one\n"})
        for line in ("setRockRidge", "setWriteProtection K1"):
            self.assertTrue(c.command(line).ok, line)
        self.assertEqual(c.command("burnSession multi").final, "OK cdrecord success")
        self.assertIn("Data preparer id: Key: K1, Pyrelle Pro 2.6.3", iso_header(s.image(0)))
        s.sim("close", 0)

        # The same key: a second session that shows the files of the first.
        c2 = self.client(suffix="2")
        upload_tree(c2, {"second.txt": b"session two\n"})
        for line in ("setRockRidge", "setAcceptKey K1"):
            self.assertTrue(c2.command(line).ok, line)
        reply = c2.command("burnSession multi")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        msinfo = [h for h in reply.hints() if h.startswith("msinfo ")]
        self.assertEqual(len(msinfo), 1, reply.hints())
        start = int(msinfo[0].split()[2]) // 2
        self.assertEqual(iso_files(s.image(0), start),
                         {"first.txt": b"session one\n", "second.txt": b"session two\n"})
        s.sim("close", 0)

        # Another key: 903 with the key found, 905, the disc ejected; the wait
        # goes on until the client cancels it.
        c3 = self.client(suffix="3")
        upload_tree(c3, {"third.txt": b"refused\n"})
        self.assertTrue(c3.command("setAcceptKey K2").ok)
        c3.send_line("burnSession")
        lines = read_until(c3, lambda l: l.startswith("905 ") or l.startswith(("OK", "ERR")))
        self.assertIn("903 K1", lines)
        self.assertEqual(lines[-1], '905 invalid user ID "K1" -> eject')
        self.assertTrue(wait_for(lambda: "tray open" in s.sim("status", 0)))
        c3.send_line("noop")
        self.assertEqual(c3.read_reply().final, "ERR reservation cancelled")
        self.assertEqual(c3.read_reply().final, "OK ")
        # The refused burn left its session open.
        self.assertEqual(c3.upload("putFile more.txt 1 644 0", b"m").final, "OK file stored")

    def test_blank_disc_refused_then_accepted_while_waiting(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        c = self.client()
        upload_tree(c, {"late.txt": b"accepted after all\n"})
        self.assertTrue(c.command("setRejectEmptyCD").ok)
        c.send_line("burnSession")
        lines = read_until(c, lambda l: l.startswith("902 ") or l.startswith(("OK", "ERR")))
        self.assertEqual(lines[-1], "902 medium is blank -> eject")
        self.assertTrue(wait_for(lambda: "tray open" in s.sim("status", 0)))
        c.send_line("setAcceptEmptyCD")  # no reply of its own: the tray closes, the disc is taken
        reply = c.read_reply()
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertIn("CD detected", reply.hints())

    def test_copy_with_the_recorder_is_verified(self):
        s = self.server
        src = os.path.join(s.scratch.dir, "master")
        files = make_tree(src, {"master.txt": b"the master\n", "m/data.bin": os.urandom(40000)})
        image = os.path.join(s.scratch.dir, "master.iso")
        subprocess.run(["genisoimage", "-quiet", "-R", "-o", image, src], check=True)
        s.sim("insert", 0, "CD-R", "--image", image)
        c = self.client(session=False)
        self.assertTrue(c.command("setVerify").ok)
        c.send_line("burnCopy")
        lines = read_until(c, lambda l: l.startswith("INFO Please insert the master CD") or l.startswith("ERR"))
        self.assertTrue(lines[-1].startswith("INFO Please insert the master CD into the drive No. 1 ("), lines)
        s.sim("close", 0)  # the master goes back in
        s.sim("insert", 1, "CD-R")
        reply = c.read_reply()
        self.assertEqual(reply.final, "OK cdrecord success", lines + reply.lines)
        self.assertIn("verifying", reply.hints())
        self.assertEqual(iso_files(s.image(1)), files)
        self.assertEqual(s.session_log()[-1].split()[6:], ["C", "OK"])
        self.assertIn("tray open", s.sim("status", 0))
        self.assertIn("tray open", s.sim("status", 1))

    def test_verify_fails_after_a_flipped_byte(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        s.sim("fault", 0, "verify-mismatch")
        s.sim("fault", 1, "verify-mismatch")
        c = self.client()
        upload_tree(c, {"v.bin": os.urandom(30000)})
        self.assertTrue(c.command("setVerify").ok)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "ERR 1 verify errors", reply)
        self.assertTrue(any(l.startswith("Pyrecheck error:") for l in reply.lines), reply)
        # The disc's receipt found it first; the files were then compared to say where.
        self.assertTrue(any(l.startswith("Pyrecheck error: the ") and " have SHA-256 " in l for l in reply.lines),
                        reply)
        self.assertEqual(s.session_log()[-1].split()[6:], ["S", "1_verify_errors"])
        self.assertEqual(c.command("getReceipt").final, "ERR no receipt")

    def test_burn_offline_finishes_after_the_client_left(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        c = self.client()
        upload_tree(c, {"off.txt": b"offline\n"})
        before = len(s.session_log())
        reply = c.command("burnSession offline")
        self.assertEqual(reply.final, "OK burning offline", reply)
        ended = s.log().count("Server::~Server terminated")
        c.close()
        self.assertTrue(wait_for(lambda: len(s.session_log()) > before, 30), s.log()[-2000:])
        self.assertEqual(s.session_log()[-1].split()[6:], ["S", "OK"])
        # The connection leaves its session after the usage records: on a
        # slow (sanitizer) build the next newSession could come first.
        self.assertTrue(wait_for(lambda: s.log().count("Server::~Server terminated") > ended, 30))

        c2 = self.client(suffix="2")
        upload_tree(c2, {"off2.txt": b"offline too\n"})
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        before = len(s.session_log())
        reply = c2.command("burnSession --reserveWriterOffline")
        self.assertEqual((reply.lines, reply.final), ([], "OK reserving and burning offline"))
        self.assertTrue(wait_for(lambda: len(s.session_log()) > before, 30), s.log()[-2000:])
        self.assertEqual(s.session_log()[-1].split()[6:], ["S", "OK"])
        # Nothing more was sent, not even the result.
        c2.sock.settimeout(1)
        self.assertRaises(OSError, c2.read_line)
        self.assertTrue(s.alive())

    def test_client_leaving_during_the_write(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        s.sim("speed", 4)
        self.addCleanup(s.sim, "speed", 0)
        c = self.client()
        upload_tree(c, {"gone.bin": os.urandom(1024 * 1024)})
        before = len(s.session_log())
        c.send_line("burnSession")
        read_until(c, lambda l: l == "HINT cdrecord started")
        c.close()
        # The burn goes on to its end, is recorded, and the drive is free
        # (its eject follows the record: the next disc goes in after it).
        self.assertTrue(wait_for(lambda: len(s.session_log()) > before, 60), s.log()[-3000:])
        self.assertEqual(s.session_log()[-1].split()[6:], ["S", "OK"])
        self.assertTrue(wait_for(s.writers_free, 30), s.log()[-3000:])
        self.assertTrue(s.alive())
        s.sim("speed", 0)
        s.sim("insert", 0, "CD-R")
        c2 = self.client(suffix="2")
        upload_tree(c2, {"next.txt": b"next\n"})
        self.assertEqual(c2.command("burnSession").final, "OK cdrecord success")

    def test_waiting_for_a_busy_writer_can_be_cancelled(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        s.sim("speed", 2)
        self.addCleanup(s.sim, "speed", 0)
        busy = [self.client(suffix="1"), self.client(suffix="2")]
        for c in busy:
            upload_tree(c, {"slow.bin": os.urandom(1024 * 1024)})
            c.send_line("burnSession")
        for c in busy:
            read_until(c, lambda l: l == "HINT cdrecord started")
        waiting = self.client(suffix="3")
        upload_tree(waiting, {"never.txt": b"cancelled\n"})
        waiting.send_line("burnSession")
        lines = read_until(waiting, lambda l: l.startswith(("HINT rank", "OK", "ERR")))
        self.assertEqual(lines[-1], "HINT rank 1", lines)
        waiting.send_line("noop")
        self.assertEqual(waiting.read_reply().final, "ERR waiting for writer cancelled")
        self.assertEqual(waiting.read_reply().final, "OK ")
        for c in busy:
            self.assertEqual(c.read_reply().final, "OK cdrecord success")
        # The cancelled client left every queue: it can burn now.
        s.sim("speed", 0)
        s.sim("insert", 0, "CD-R")
        self.assertEqual(waiting.command("burnSession").final, "OK cdrecord success")

    def test_two_clients_write_on_two_drives_at_once(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        s.sim("speed", 8)
        self.addCleanup(s.sim, "speed", 0)
        clients = [self.client(suffix="1"), self.client(suffix="2")]
        trees = [{"one.bin": os.urandom(2 * 1024 * 1024)}, {"two.bin": os.urandom(2 * 1024 * 1024)}]
        for c, files in zip(clients, trees):
            upload_tree(c, files)
            self.assertTrue(c.command("setRockRidge").ok)
        replies = [None, None]

        def burn(i):
            replies[i] = clients[i].command("burnSession")
        threads = [threading.Thread(target=burn, args=(i,)) for i in (0, 1)]
        mark = len(s.log())
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual([r.final for r in replies], ["OK cdrecord success"] * 2, replies)
        written = [iso_files(s.image(0)), iso_files(s.image(1))]
        self.assertCountEqual(written, trees)
        # Paced at 8x a write takes seconds: the second began before the first ended.
        # Both may come at once: the log then says the line again as "repeated 1 times".
        log = s.log()[mark:]
        starts = []
        for m in re.finditer(r"Server::run_cdrecord2\n(repeated (\d+) times\n)?", log):
            starts.append(m.start())
            starts.extend([m.start(1)] * int(m.group(2) or 0))
        self.assertEqual(len(starts), 2, log)
        self.assertLess(starts[1], log.index("cdrecord success"))


if __name__ == "__main__":
    unittest.main()
