"""Writing DVDs and copying CDs with cdrdao, through the daemon in
simulation mode: DVD+RW formatted, written, given a second session and
blanked; DVD-R written and appended; a drive that cannot be opened at
first; cdrdao copies verified when they hold data; failures of cdrdao and
growisofs reported as failures, recorded, and the drives given back.
"""
import os
import re
import signal
import subprocess
import threading
import unittest

from pyrelle_harness import SharedServer
from burn_support import BurnServer, iso_files, read_until, tool_runs, upload_tree, wait_for


def track_starts(status):
    """Start blocks of the tracks pyrelle-sim status lists, in order."""
    return [int(m) for m in re.findall(r"start (\d+)", status)]


class DVDTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("dvd",), maxOpenConnections=30, maxOpenSessions=30, recorderIdleSeconds=4)
        cls.pool = cls.server.clients(24)

    def setUp(self):
        self.server.empty_drives(0)

    def client(self, medium, suffix=""):
        c = self.pooled()
        self.server.login(c, "dvd")
        name = self.id().rsplit(".", 1)[1][5:25] + suffix
        self.assertEqual(c.command("newSession %s" % name).final, "OK ")
        self.assertTrue(c.command("setMedium %s" % medium).ok)
        return c

    def growisofs_runs(self):
        """The argument lists of the growisofs runs the log shows, in order."""
        return tool_runs(self.server.log(), "growisofs-dummy")

    def test_dvd_plus_rw_formatted_written_appended_and_blanked(self):
        s = self.server
        s.sim("insert", 0, "DVD+RW")
        first = {"a.txt": b"first session\n", "dir/big.bin": os.urandom(300000)}
        c = self.client("DVD+RW")
        upload_tree(c, first)
        self.assertTrue(c.command("setFormat").ok)
        self.assertTrue(c.command("setRockRidge").ok)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        # The default waitForCD text names the medium asked for and no file.
        infos = reply.infos()
        self.assertRegex(infos[0], r"^The writer No\. 1 \(.+\) was reserved for \d+ minutes\.$")
        self.assertEqual(infos[1:], ["Please insert a DVD+RW and wait until it is ejected!"])
        hints = reply.hints()
        for hint in ("dvd-format started", "growisofs started", "percentDone 100"):
            self.assertIn(hint, hints)
        self.assertTrue(any(h.startswith("capacity ") for h in hints), hints)
        run = self.growisofs_runs()[-1]
        self.assertEqual(run[0], "-Z")
        self.assertIn("-use-the-force-luke=notray,tty", run)
        self.assertNotIn("-o", run)
        self.assertEqual(iso_files(s.image(0)), first)

        second = {"b.txt": b"second session\n"}
        s.sim("close", 0)
        c2 = self.client("DVD+RW", "2")
        upload_tree(c2, second)
        self.assertTrue(c2.command("setRockRidge").ok)
        reply = c2.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertNotIn("dvd-format started", reply.hints())
        self.assertEqual(self.growisofs_runs()[-1][0], "-M")
        # One growing file system on a DVD+RW: both sessions' files.
        self.assertEqual(iso_files(s.image(0)), dict(first, **second))
        self.assertEqual([l.split()[6:] for l in s.session_log()[-2:]], [["S", "OK"], ["S", "OK"]])

        s.sim("close", 0)
        c3 = self.pool.pop()
        self.addCleanup(c3.close)
        s.login(c3, "dvd")
        self.assertTrue(c3.command("setMedium DVD+RW").ok)
        reply = c3.command("blank fast")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertIn("growisofs started", reply.hints())
        blank = self.growisofs_runs()[-1]
        self.assertEqual(blank[0], "-Z")
        self.assertEqual(blank[3], "-use-the-force-luke")
        self.assertTrue(blank[2].startswith(s.spool + "/.blank-"), blank)
        # The empty file system came from a private directory that is gone.
        self.assertEqual([n for n in os.listdir(s.spool) if n.startswith(".blank")], [])
        self.assertEqual(iso_files(s.image(0)), {})

    def test_dvd_r_written_then_appended(self):
        s = self.server
        s.sim("insert", 0, "DVD-R")
        first = {"one.txt": b"1" * 4000}
        c = self.client("DVD-R")
        upload_tree(c, first)
        self.assertTrue(c.command("setRockRidge").ok)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        second = {"two.txt": b"2" * 5000}
        s.sim("close", 0)
        c2 = self.client("DVD-R", "2")
        upload_tree(c2, second)
        self.assertTrue(c2.command("setRockRidge").ok)
        reply = c2.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertEqual(self.growisofs_runs()[-1][0], "-M")
        self.assertIn("MB already in use", s.log())
        starts = track_starts(s.sim("status", 0))
        self.assertEqual(len(starts), 2, s.sim("status", 0))
        # The second session's file system holds the first one's files too.
        self.assertEqual(iso_files(s.image(0), starts[1]), dict(first, **second))
        self.assertEqual(iso_files(s.image(0), starts[0]), first)

    def test_unable_to_open_is_tried_three_times(self):
        s = self.server
        s.sim("insert", 0, "DVD+R")
        s.sim("fault", 0, "unable-to-open", 2)
        c = self.client("DVD+R")
        upload_tree(c, {"x.txt": b"third time lucky\n"})
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertEqual(reply.hints().count("growisofs started"), 3)
        self.assertEqual(iso_files(s.image(0)), {"X.TXT;1": b"third time lucky\n"})

        s.sim("insert", 0, "DVD+R")
        s.sim("fault", 0, "unable-to-open", 3)
        c2 = self.client("DVD+R", "2")
        upload_tree(c2, {"y.txt": b"never\n"})
        reply = c2.command("burnSession")
        self.assertEqual(reply.final, "ERR unable to open /dev/scd0", reply)
        self.assertEqual(reply.hints().count("growisofs started"), 3)
        self.assertEqual(s.session_log()[-1].split()[7:], ["unable_to_open_/dev/scd0"])
        self.assertEqual(c2.command("noop").final, "OK ")

    def test_blank_dvd_plus_r_is_written_with_Z(self):
        # The medium inquiry runs the kit's dvd+rw-mediainfo: a blank disc reads as blank.
        s = self.server
        s.sim("insert", 0, "DVD+R")
        c = self.client("DVD+R")
        upload_tree(c, {"z.txt": b"new file system\n"})
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertEqual(self.growisofs_runs()[-1][0], "-Z")

    def test_wrong_dvd_is_ejected_with_901_lines(self):
        # The kit's dvd+rw-mediainfo names the medium, as on a real drive.
        s = self.server
        s.sim("insert", 0, "DVD-R")
        c = self.client("DVD+RW")
        upload_tree(c, {"w.txt": b"wanted a DVD+RW\n"})
        c.send_line("burnSession")
        lines = read_until(c, lambda l: l.startswith(("901 DVD+RW expected", "OK", "ERR")))
        self.assertIn("901 DVD-R", lines)
        self.assertEqual(lines[-1], "901 DVD+RW expected, DVD-R found -> eject", lines[-20:])
        self.assertTrue(wait_for(lambda: "tray open" in s.sim("status", 0)), s.sim("status", 0))
        s.sim("insert", 0, "DVD+RW")
        reply = c.read_reply()
        self.assertEqual(reply.final, "OK cdrecord success", reply.lines[-20:])
        self.assertEqual(iso_files(s.image(0)), {"W.TXT;1": b"wanted a DVD+RW\n"})

    def test_dvd_faults_fail_the_burn_and_free_the_drive(self):
        s = self.server
        closed = ("the data was written but the session could not be closed: :-[ CLOSE SESSION (but try to "
                  "continue) failed with SK=2h/ASC=04h/ACQ=07h]: Resource temporarily unavailable")
        cases = [
            # fault, medium, format first, message, growisofs ran
            ("hang", "DVD+R", False, "growisofs printed nothing for 4 seconds and was stopped", True),
            ("close-fails", "DVD-R", False, closed, True),
            ("format-fails", "DVD+RW", True,
             ":-[ PERFORM OPC failed with SK=3h/POWER CALIBRATION AREA ERROR]: Input/output error", False),
            ("format-stall", "DVD+RW", True, "dvd+rw-format printed nothing for 4 seconds and was stopped", False),
        ]
        for fault, medium, format_first, message, wrote in cases:
            with self.subTest(fault=fault):
                self.setUp()
                s.sim("insert", 0, medium)
                s.sim("fault", 0, fault)
                c = self.client(medium, fault)
                upload_tree(c, {"f.bin": os.urandom(3 * 1024 * 1024)})
                if format_first:
                    self.assertTrue(c.command("setFormat").ok)
                runs = len(self.growisofs_runs())
                reply = c.command("burnSession")
                self.assertEqual(reply.final, "ERR " + message, reply.lines[-20:])
                self.assertEqual(len(self.growisofs_runs()) > runs, wrote)
                self.assertEqual(s.session_log()[-1].split()[6:], ["S", message.replace(" ", "_")])
                self.assertEqual(c.command("noop").final, "OK ")
                # The drive is free: the next client writes on it.
                s.sim("fault", 0, "clear")
                s.sim("insert", 0, "DVD+R")
                c2 = self.client("DVD+R", fault + "n")
                upload_tree(c2, {"next.txt": b"next\n"})
                self.assertEqual(c2.command("burnSession").final, "OK cdrecord success")

    def test_growisofs_killed_in_the_middle_fails_and_frees_the_drive(self):
        s = self.server
        s.sim("insert", 0, "DVD+R")
        s.sim("speed", 1)
        self.addCleanup(s.sim, "speed", 0)
        c = self.client("DVD+R")
        upload_tree(c, {"slow.bin": os.urandom(4 * 1024 * 1024)})
        c.send_line("burnSession")
        def running():
            # Only this daemon's own child: other tests run growisofs-dummy at the same time.
            out = subprocess.run(["pgrep", "-P", str(s.daemon.proc.pid), "-f", "growisofs-dummy"],
                                 stdout=subprocess.PIPE, text=True).stdout
            return out.split()
        self.assertTrue(wait_for(running), "growisofs never ran")
        # Killed in the middle: once it has reported part of the image written.
        def writing(line):
            return line.startswith(("OK", "ERR")) or (
                line.startswith("HINT percentDone ") and 0 < float(line.split()[2]) < 100)
        lines = read_until(c, writing)
        self.assertTrue(lines and lines[-1].startswith("HINT percentDone"), lines[-5:])
        for pid in running():
            os.kill(int(pid), signal.SIGKILL)
        reply = c.read_reply()
        self.assertTrue(reply.final.startswith("ERR "), reply)
        self.assertNotEqual(reply.final, "OK cdrecord success")
        s.sim("speed", 0)
        # The drive is free for the next client.
        s.sim("insert", 0, "DVD+R")
        c2 = self.client("DVD+R", "2")
        upload_tree(c2, {"next.txt": b"next\n"})
        self.assertEqual(c2.command("burnSession").final, "OK cdrecord success")


class CdrdaoCopyTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("cd", "cd"), cdrdao="on", copySupport="on", maxOpenConnections=20,
                                recorderIdleSeconds=4)
        cls.pool = cls.server.clients(6)

    def setUp(self):
        self.server.empty_drives(0, 1)

    def client(self):
        c = self.pooled()
        self.server.login(c, "copier")
        return c

    def master(self, files):
        s = self.server
        src = os.path.join(s.scratch.dir, "master-%d" % len(os.listdir(s.scratch.dir)))
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        image = src + ".iso"
        subprocess.run(["genisoimage", "-quiet", "-R", "-o", image, src], check=True)
        return image

    def copy(self, c, verify):
        """Starts burnCopy; the master goes into the drive the server names."""
        if verify:
            self.assertTrue(c.command("setVerify").ok)
        c.send_line("burnCopy")
        lines = []
        while True:
            line = c.read_line()
            self.assertIsNotNone(line, lines)
            lines.append(line)
            m = re.match(r"INFO Please insert the master CD into the drive No\. (\d+)", line)
            if m:
                return int(m.group(1)) - 1, lines

    def test_data_copy_is_verified(self):
        s = self.server
        files = {"m.txt": b"master\n", "d/e.bin": os.urandom(100000)}
        image = self.master(files)
        c = self.client()
        reader, _ = self.copy(c, verify=True)
        writer = 1 - reader
        s.sim("insert", writer, "CD-R")
        s.sim("insert", reader, "CD-R", "--image", image)
        reply = c.read_reply()
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertIn("verifying", reply.hints())
        self.assertTrue(any(h.startswith("Track 01: ") for h in reply.hints()), reply.hints())
        self.assertEqual(iso_files(s.image(writer)), files)
        self.assertEqual(s.session_log()[-1].split()[6:], ["C", "OK"])

    def test_audio_copy_is_not_verified(self):
        s = self.server
        c0 = self.client()
        # An audio master: a CD written by the server from a WAV track.
        from session_support import read, tone_wav
        wav = tone_wav(os.path.join(s.scratch.dir, "m.wav"), 1)
        s.sim("insert", 0, "CD-R")
        self.assertEqual(c0.command("newSession audiomaster").final, "OK ")
        data = read(wav)
        self.assertEqual(c0.upload("putTrack wav %d" % len(data), data).final, "OK file stored")
        self.assertEqual(c0.command("burnSession").final, "OK cdrecord success")
        c = self.client()
        reader, _ = self.copy(c, verify=True)
        writer = 1 - reader
        if reader != 0:
            s.sim("insert", 1, "CD-R", "--from", 0)
            s.sim("remove", 0)
        s.sim("insert", writer, "CD-R")
        reply = c.read_reply()
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertNotIn("verifying", reply.hints())

    def test_failed_cdrdao_copy_is_an_error_and_recorded(self):
        for fault, message in (("write-error", r"ERROR: Write command failed at block \d+: Medium Error, write error\.$"),
                               ("hang", r"cdrdao printed nothing for 4 seconds and was stopped$")):
            with self.subTest(fault=fault):
                self.setUp()
                self.failed_copy(fault, message)

    def failed_copy(self, fault, message):
        s = self.server
        # Large enough for cdrdao's first progress lines.
        image = self.master({"f.bin": os.urandom(3 * 1024 * 1024)})
        c = self.client()
        reader, _ = self.copy(c, verify=False)
        writer = 1 - reader
        s.sim("fault", writer, fault)
        s.sim("insert", writer, "CD-R")
        s.sim("insert", reader, "CD-R", "--image", image)
        reply = c.read_reply()
        # The cause, not what cdrdao says after it.
        self.assertRegex(reply.final, "^ERR " + message)
        record = s.session_log()[-1].split()
        self.assertEqual(record[6], "C")
        self.assertEqual(record[7:], [reply.final[4:].replace(" ", "_")])
        # Both drives are free again.
        self.assertEqual(c.command("noop").final, "OK ")
        image2 = self.master({"g.txt": b"g\n"})
        reader, _ = self.copy(c, verify=False)
        s.sim("insert", 1 - reader, "CD-R")
        s.sim("insert", reader, "CD-R", "--image", image2)
        self.assertEqual(c.read_reply().final, "OK cdrecord success")


if __name__ == "__main__":
    unittest.main()
