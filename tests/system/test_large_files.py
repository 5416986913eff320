"""A file over 4 GiB - 1 burned to a virtual DVD+R through the daemon: the
session is built by xorrisofs (the file in several ISO 9660 extents; every
other session stays with genisoimage), read back whole by xorriso, which is
not our reader, and verified by the verify tool. The file is sparse with real
bytes at its start, across the extent boundary, in its middle and at its end,
and the virtual disc stays sparse, so the test costs little disk.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from burn_support import BurnServer, upload_tree

MIB = 1 << 20
SIZE = 4200 * MIB
# Where the real bytes lie: 4 GiB - 2 KiB is where one extent ends.
MARKS = (0, (4 << 30) - 2048 - 10000, SIZE // 2, SIZE - 70000)


def same_bytes(a, b):
    """True when the two files hold the same bytes (read in large chunks)."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(16 * MIB)
            if x != fb.read(16 * MIB):
                return False
            if not x:
                return True


@unittest.skipUnless(shutil.which("xorriso") and shutil.which("xorrisofs"), "xorriso is not installed")
class LargeFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("dvd",), maxMBytesPerSession=9000, maxMBytesInSpoolDir=20000)
        cls.big = os.path.join(cls.server.export, "big.bin")
        with open(cls.big, "wb") as f:
            f.truncate(SIZE)
            for at in MARKS:
                f.seek(at)
                f.write(os.urandom(min(70000, SIZE - at)))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def burn(self, medium, prepare):
        s = self.server
        s.sim("remove", 0)
        s.sim("insert", 0, medium)
        c = s.clients(1)[0]
        self.addCleanup(c.close)
        s.login(c, "large")
        self.assertEqual(c.command("newSession large").final, "OK ")
        self.assertTrue(c.command("setMedium %s" % medium).ok)
        self.assertTrue(c.command("setRockRidge").ok)
        self.assertTrue(c.command("setVerify").ok)
        prepare(c)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        return reply

    def builder_runs(self, reply):
        """The image builder growisofs reports starting, with the program the
        server named for it in place of the sum helper that runs it."""
        named = [l.split("growisofs runs the image builder ", 1)[1] for l in self.server.log().splitlines()
                 if "growisofs runs the image builder " in l]
        runs = [l for l in reply.lines if "Executing '" in l]
        if not named or not runs:
            return []
        builder = named[-1].split(" through ")
        return [r.replace(builder[1], builder[0]) if len(builder) == 2 else r for r in runs]

    def test_file_over_4_gib_is_burned_read_back_whole_and_verified(self):
        reply = self.burn("DVD+R", lambda c: self.assertEqual(c.command("linkFile big.bin big.bin").final,
                                                             "OK file linked"))
        runs = self.builder_runs(reply)
        self.assertTrue(runs and "xorrisofs-dummy" in runs[0] and "-iso-level 3" in runs[0], reply.lines)
        self.assertIn("verifying", reply.hints())
        image = self.server.image(0)
        self.assertLess(os.stat(image).st_blocks * 512, 64 * MIB, "the virtual disc is not sparse")

        with tempfile.TemporaryDirectory() as out:
            copy = os.path.join(out, "big.bin")
            subprocess.run(["xorriso", "-indev", image, "-osirrox", "on:sparse=1m", "-extract", "/big.bin", copy],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertEqual(os.path.getsize(copy), SIZE)
            self.assertTrue(same_bytes(copy, self.big), "the file read back differs")
        # Readers of plain ISO 9660 see the file as its extents, whose sizes add up.
        listing = subprocess.run(["isoinfo", "-l", "-i", image], check=True, stdout=subprocess.PIPE,
                                 text=True).stdout
        sizes = [int(l.split()[4]) for l in listing.splitlines() if l.rstrip().endswith("BIG.BIN;1")]
        self.assertGreater(len(sizes), 1, listing)
        self.assertEqual(sum(sizes), SIZE)

    def test_other_sessions_stay_with_genisoimage(self):
        reply = self.burn("DVD+R", lambda c: upload_tree(c, {"small.txt": b"small\n"}))
        runs = self.builder_runs(reply)
        self.assertTrue(runs and "mkisofs-dummy" in runs[0] and "-iso-level" not in runs[0], reply.lines)


if __name__ == "__main__":
    unittest.main()
