"""Writing CDs through the daemon in simulation mode: data CDs on the fly
and from image tracks, read back with the real isoinfo; a write that fails
in the recorder; the records of every burn; the drive given back on every
path, so the next client can write; a second session made by the system's
own mkisofs and read back with the first.
"""
import os
import re
import shutil
import subprocess
import time
import unittest

from pyrelle_harness import SharedServer
from burn_support import BurnServer, iso_files, make_tree, upload_tree, wait_for
from web_support import SITE, cells, request


class BurnCDTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("cd", "cd"), httpDir=SITE)
        cls.pool = cls.server.clients(7)

    def client(self, user="burner"):
        c = self.pooled()
        self.server.login(c, user)
        name = self.id().rsplit(".", 1)[1][5:25]
        self.assertEqual(c.command("newSession %s" % name).final, "OK ")
        return c

    def tree(self):
        return {"readme.txt": b"a disc of the server\n",
                "deep/er/still/data.bin": os.urandom(200000),
                "deep/empty.txt": b"",
                "Mixed Case name.TXT": b"x" * 5000}

    def test_data_cd_on_the_fly_is_read_back_and_recorded(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        c = self.client()
        files = self.tree()
        upload_tree(c, files)
        for line in ("setRockRidge", "setCloseCD", "setVolumeID Holiday"):
            self.assertTrue(c.command(line).ok, line)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        hints = reply.hints()
        for hint in ("writer reserved", "CD detected", "making image", "image ready", "cdrecord started",
                     "fixating", "CD was closed"):
            self.assertIn(hint, hints)
        self.assertTrue(any(h.startswith("capacity ") for h in hints), hints)
        self.assertTrue(any(h.startswith("Track 01: ") for h in hints), hints)
        self.assertEqual(iso_files(s.image(0)), files)
        header = subprocess.run(["isoinfo", "-d", "-i", s.image(0)], check=True, stdout=subprocess.PIPE,
                                text=True).stdout
        self.assertIn("Volume id: Holiday", header)
        self.assertIn("Data preparer id: Pyrelle Pro 2.6.3", header)

        record = s.session_log()[-1].split()
        self.assertEqual((record[2], record[6], record[7]), ("burner", "S", "OK"))
        self.assertGreater(int(record[5]), 200000)
        self.assertEqual(int(record[5]) % 1024, 0)
        self.assertTrue(s.cdinfos()[-1].endswith(" OK"), s.cdinfos())
        self.assertIn("cdrecord success", s.log())
        # The status page lists the burn among the recent sessions.
        rows = cells(request(s.scratch.port, "/status.html").text, "sessions")
        self.assertTrue(any(r[-3:] == ["unknown@127.0.0.1", r[-2], "OK"] and r[-2].endswith("KB") for r in rows),
                        rows)
        # A written session is closed; the disc in the drive is closed too.
        self.assertEqual(c.command("burnSession").final, "ERR no open session")
        self.assertIn("tray open", s.sim("status", 0))

    def test_wait_text_is_its_file_as_it_is_now(self):
        # The text is cached between burns: a rewrite of the same length must
        # still show; placeholders are filled, a line longer than 1023 bytes
        # goes in pieces of 1023.
        s = self.server
        path = os.path.join(s.scratch.confdir, "waitForCD")
        with open(path, "rb") as f:
            kept = f.read()
        self.addCleanup(lambda: open(path, "wb").write(kept))
        long_line = "L" * 1500
        c = self.client()
        for first in ("No. $writerNo for $reservedMinutes min, a $medium", "Nr. $writerNo fur $reservedMinutes min, a $medium"):
            with open(path, "w") as f:
                f.write(first + "\n" + long_line + "\n\nlast without feed")
            s.sim("insert", 0, "CD-R")
            upload_tree(c, {"t.txt": b"text\n"})
            reply = c.command("burnSession")
            self.assertEqual(reply.final, "OK cdrecord success", reply)
            filled = first.replace("$writerNo", "1").replace("$reservedMinutes", "1").replace("$medium", "CD-R(W)")
            self.assertEqual(reply.infos()[:5], [filled, "L" * 1023, "L" * 477, "", "last without feed"])
            if first.startswith("No."):
                self.assertEqual(c.command("newSession again").final, "OK ")

    def image_of(self, name, tree):
        """The files of tree and the bytes of an image made of them."""
        src = os.path.join(self.server.scratch.dir, name + "src")
        files = make_tree(src, tree)
        image = os.path.join(self.server.scratch.dir, name + ".iso")
        subprocess.run(["genisoimage", "-quiet", "-R", "-o", image, src], check=True)
        with open(image, "rb") as f:
            return files, f.read()

    def test_image_track_is_written_as_it_is(self):
        s = self.server
        files, data = self.image_of("upload", {"one.txt": b"1" * 3000, "sub/two.bin": os.urandom(50000)})
        s.sim("insert", 0, "CD-R")
        c = self.client()
        self.assertEqual(c.upload("putTrack iso %d" % len(data), data).final, "OK file stored")
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertNotIn("making image", reply.hints())
        self.assertEqual(iso_files(s.image(0)), files)
        self.assertEqual(s.session_log()[-1].split()[6:], ["I", "OK"])

    def test_write_fault_is_reported_recorded_and_frees_the_drive(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        s.sim("fault", 0, "write-error")
        s.sim("fault", 1, "write-error")
        c = self.client()
        upload_tree(c, {"big.bin": os.urandom(3 * 1024 * 1024)})
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "ERR write error", reply)
        self.assertEqual(s.session_log()[-1].split()[6:], ["S", "write_error"])
        self.assertTrue(s.cdinfos()[-1].endswith(" write_error"))
        self.assertIn("tray open", s.sim("status", 0))
        # The session stays open for another try, and the drive is free.
        s.sim("insert", 0, "CD-R")
        s.sim("fault", 0, "clear")
        s.sim("fault", 1, "clear")
        s.sim("insert", 1, "CD-R")
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)

    def test_multi_session_write_without_room_is_restarted_closed(self):
        s = self.server
        # A first session that leaves 8519 blocks: too few for another session
        # after this one, so the write is done again without -multi.
        src = os.path.join(s.scratch.dir, "bigsrc")
        os.makedirs(src, exist_ok=True)
        with open(os.path.join(src, "zeros.bin"), "wb") as f:
            f.truncate(339900 * 2048)
        image = os.path.join(s.scratch.dir, "big.iso")
        subprocess.run(["genisoimage", "-quiet", "-o", image, src], check=True)
        os.remove(os.path.join(src, "zeros.bin"))
        s.sim("insert", 0, "CD-R", "--image", image, "--appendable")
        os.remove(image)
        c = self.client()
        upload_tree(c, {"last.txt": b"the closing session\n"})
        self.assertTrue(c.command("setShowCdrecord").ok)
        mark = len(s.log())
        reply = c.command("burnSession multi")
        self.assertEqual(reply.final, "OK cdrecord success", reply.lines[-30:])
        self.assertIn("CD was closed", reply.hints())
        log = s.log()[mark:]
        self.assertEqual(log.count("Server::run_cdrecord2"), 2, log)
        second = log[log.rindex("Server::run_cdrecord2"):]
        self.assertNotIn("<-multi>", second[:second.index("<-data>")])
        self.assertIn("<-multi>", log[:log.rindex("Server::run_cdrecord2")])
        self.assertIn("closed", s.sim("status", 0))

    def test_burn_without_session_or_tracks(self):
        c = self.pooled()
        self.assertEqual(c.command("burnSession").final, "ERR no open session")
        self.assertEqual(c.command("newSession").final, "OK ")
        self.assertEqual(c.command("burnSession").final, "ERR empty session")
        self.assertEqual(c.command("noop").final, "OK ")

    def test_a_burn_after_an_empty_one_writes_the_track_added_since(self):
        # The session keeps its list of tracks between burns: the one found
        # empty must see the image track uploaded after it.
        s = self.server
        files, data = self.image_of("late", {"late.txt": b"added after the first try\n"})
        s.sim("insert", 0, "CD-R")
        c = self.client()
        self.assertEqual(c.command("burnSession").final, "ERR empty session")
        self.assertEqual(c.upload("putTrack iso %d" % len(data), data).final, "OK file stored")
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertEqual(iso_files(s.image(0)), files)
        self.assertEqual(s.session_log()[-1].split()[6:], ["I", "OK"])



class ImageFileTest(SharedServer, unittest.TestCase):
    """A server that writes the image into the writer's image file first,
    removes written sessions and mails the administrator about failures."""

    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(imageOnTheFly="off", removeSessions="on", eMailOnError="admin@example.org")
        cls.pool = cls.server.clients(4)

    def client(self):
        return self.session_client("imager")

    def test_data_cd_from_the_image_file(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        c = self.client()
        files = {"img/one.txt": b"through the image file\n", "two.bin": os.urandom(120000)}
        upload_tree(c, files)
        self.assertTrue(c.command("setRockRidge").ok)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertTrue(any(h.startswith("KByte ") for h in reply.hints()), reply.hints())
        self.assertEqual(iso_files(s.image(0)), files)
        # With removeSessions on, the image file is emptied after the burn.
        image = os.path.join(s.spool, "cdimage0.iso")
        self.assertTrue(os.path.exists(image))
        self.assertEqual(os.path.getsize(image), 0)

    def test_failure_is_mailed_with_its_message(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        s.sim("fault", 0, "high-speed")
        c = self.client()
        upload_tree(c, {"m.txt": b"mail me\n"})
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "ERR Trying to use high speed medium on low speed writer.", reply)
        mail = os.path.join(s.maildir, "mail-admin@example.org")
        ending = " imager S Trying to use high speed medium on low speed writer.\n"

        def text():
            # The mail program's shell makes the file before cat fills it.
            try:
                with open(mail) as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        self.assertTrue(wait_for(lambda: text().endswith(ending)), text())
        self.assertEqual(s.session_log()[-1].split()[6:],
                         ["S", "Trying_to_use_high_speed_medium_on_low_speed_writer."])

    def test_reservation_times_out_without_a_usable_disc(self):
        s = self.server
        s.sim("remove", 0)
        c = self.client()
        upload_tree(c, {"late.txt": b"never written\n"})
        began = time.time()
        c.sock.settimeout(150)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "ERR reservation timeout", reply)
        self.assertGreaterEqual(time.time() - began, 59)
        self.assertTrue(any(l.startswith("INFO ") for l in reply.lines), reply)  # the waitForCD text
        self.assertIn("writer reserved", reply.hints())
        # The drive is free again for the next burn.
        s.sim("insert", 0, "CD-R")
        self.assertEqual(c.command("burnSession").final, "OK cdrecord success")


class RealMkisofsSessionsTest(SharedServer, unittest.TestCase):
    """A second CD session built by the system's own mkisofs (genisoimage):
    in simulation "-M" names the virtual disc's image file, which mkisofs
    reads as it reads a drive."""

    @classmethod
    def setUpClass(cls):
        mkisofs = shutil.which("mkisofs") or shutil.which("genisoimage")
        cls.server = BurnServer(drives=("cd",), mkisofsInternalPath=mkisofs, mkisofsPath=mkisofs)
        cls.pool = cls.server.clients(3)

    def test_second_session_holds_both(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        first = {"first.txt": b"the first session\n"}
        second = {"second.txt": b"the second session\n"}
        for n, files in enumerate((first, second)):
            c = self.pool.pop()
            self.addCleanup(c.close)
            s.login(c, "twice")
            self.assertEqual(c.command("newSession part%d" % n).final, "OK ")
            upload_tree(c, files)
            self.assertTrue(c.command("setRockRidge").ok)
            reply = c.command("burnSession")
            self.assertEqual(reply.final, "OK cdrecord success", reply.lines[-20:])
            s.sim("close", 0)
        starts = [int(m) for m in re.findall(r"start (\d+)", s.sim("status", 0))]
        self.assertEqual(len(starts), 2, s.sim("status", 0))
        self.assertIn("-M", s.log())
        self.assertEqual(iso_files(s.image(0), starts[0]), first)
        self.assertEqual(iso_files(s.image(0), starts[1]), dict(first, **second))


if __name__ == "__main__":
    unittest.main()
