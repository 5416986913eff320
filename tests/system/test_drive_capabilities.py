"""Drives that are named as real drives are, with nothing in their names to
tell what they write: the server asks them (the capability query of each
reload), greets with what they said, and writes a DVD with the DVD writer.
"""
import unittest

from burn_support import BurnServer, iso_files, upload_tree


class DriveCapabilitiesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        class RealNames(BurnServer):
            def before_start(self):
                # A DVD writer without "DVD-RW" or "DVD+" in its name, a CD
                # writer without "CD-R" or "RW", both on a second bus, as
                # wodim prints them.
                self.sim("create",
                         "dvd", "--vendor", "HL-DT-ST", "--product", "DVDRAM GSA-4163B", "--revision", "A101",
                         "--speeds", "40,5", "--address", "1,0,0",
                         "cd", "--vendor", "LITE-ON", "--product", "52MAX", "--speeds", "52",
                         "--address", "1,1,0", "--inquiry-version", "2")
                self.sim("bus", "tool", "wodim")
        cls.server = RealNames(DVDSupport="on", maxOpenConnections=10, maxOpenSessions=10)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_the_greeting_offers_what_the_drives_write(self):
        c = self.server.clients(1)[0]
        self.addCleanup(c.close)
        hints = [line[5:] for line in c.greeting_lines if line.startswith("HINT ")]
        self.assertIn("maxSpeed 52", hints)
        self.assertIn("DVD-R DVD-RW DVD+R DVD+RW", hints)
        log = self.server.log()
        self.assertNotIn("guessing from the name", log)
        self.assertIn("writer = 1,0,0, writerRawDevice = ", log)

    def test_a_dvd_is_written_with_the_dvd_writer(self):
        s = self.server
        s.sim("insert", 0, "DVD-R")
        c = s.clients(1)[0]
        self.addCleanup(c.close)
        s.login(c, "dvd")
        self.assertEqual(c.command("newSession capabilities").final, "OK ")
        self.assertTrue(c.command("setMedium DVD-R").ok)
        files = {"notes.txt": b"written on a drive found by its capabilities\n"}
        upload_tree(c, files)
        self.assertTrue(c.command("setRockRidge").ok)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertIn("growisofs started", reply.hints())
        self.assertEqual(iso_files(s.image(0)), files)


if __name__ == "__main__":
    unittest.main()
