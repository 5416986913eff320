"""Double-layer DVDs and Blu-ray discs through the daemon in simulation mode:
a tree of more than 9 GB (sparse files with real bytes at a few places) to a
virtual BD-R, read back whole by xorriso (not our reader) and verified by the
verify tool; a BD-R appended, formatted only when a spare area is asked for;
a BD-RE formatted, written, appended and blanked; a DVD+R DL written across
its layer break and appended; a full DVD-R DL and a failing format reported
as failures. The virtual discs stay sparse, so the tests cost little disk;
the tree of 9 GB takes about two minutes, nearly all of it the image builder.

PYRELLE_LARGE_MEDIA_MB sets the size of the large tree (default 9300 MB,
1200 MB under the sanitizers, whose verify tool reads far slower).
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from pyrelle_harness import SharedServer
from burn_support import BurnServer, iso_files, tool_runs, upload_tree
from client_support import client_env, run
from web_support import SITE, cells, request

MIB = 1 << 20
SANITIZED = bool(os.environ.get("PYRELLE_SANITIZE", "").strip() not in ("", "OFF", "off"))
TREE_MB = int(os.environ.get("PYRELLE_LARGE_MEDIA_MB", "1200" if SANITIZED else "9300"))
# One file over 4 GiB when the tree is large enough (the session is then
# built by xorrisofs, the file in several extents), the rest in two files.
BIG = 4500 * MIB if TREE_MB > 6000 else 0
SIZES = [BIG] + [(TREE_MB * MIB - BIG) // 2 // 2048 * 2048] * 2 if BIG else [TREE_MB * MIB // 3 // 2048 * 2048] * 3


def marks(size):
    """Where a file holds real bytes: its start, a spot inside and its end."""
    return (0, size // 3 + 12345, size - 50000)


def data_extents(path):
    """The (start, end) ranges of a file that hold data, from SEEK_DATA/SEEK_HOLE."""
    out = []
    with open(path, "rb") as f:
        fd, size, at = f.fileno(), os.fstat(f.fileno()).st_size, 0
        while at < size:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            out.append((start, end))
            at = end
    return out


def same_sparse_files(a, b):
    """True when the two files hold the same bytes. Only the ranges where
    either file holds data are read: elsewhere both are holes, which read
    as zeros."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    ranges = sorted(data_extents(a) + data_extents(b))
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for start, end in ranges:
            fa.seek(start)
            fb.seek(start)
            while start < end:
                n = min(16 * MIB, end - start)
                if fa.read(n) != fb.read(n):
                    return False
                start += n
    return True


def track_starts(status):
    return [int(m) for m in re.findall(r"start (\d+)", status)]


@unittest.skipUnless(shutil.which("xorriso"), "xorriso is not installed")
class LargeMediaTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("bd",), maxMBytesPerSession=30000, maxMBytesInSpoolDir=30000,
                                recorderIdleSeconds=20, httpDir=SITE, maxOpenConnections=50, maxOpenSessions=50)
        # Greeted together: one wait for the greeting instead of one per burn.
        cls.pool = cls.server.clients(40)
        cls.names = ["part%d.bin" % i for i in range(len(SIZES))]
        for name, size in zip(cls.names, SIZES):
            with open(os.path.join(cls.server.export, name), "wb") as f:
                f.truncate(size)
                for at in marks(size):
                    f.seek(at)
                    f.write(os.urandom(min(50000, size - at)))

    def setUp(self):
        self.server.empty_drives(0)

    def client(self, medium=None):
        c = self.pooled()
        # Gigabytes are written, summed and verified between two reply lines.
        c.sock.settimeout(300)
        self.server.login(c, "large")
        if medium:
            self.assertTrue(c.command("setMedium %s" % medium).ok)
        return c

    def burn(self, medium, prepare, *options):
        c = self.client(medium)
        self.assertEqual(c.command("newSession large").final, "OK ")
        self.assertTrue(c.command("setRockRidge").ok)
        for option in options:
            self.assertEqual(c.command(option).final, "OK ", option)
        prepare(c)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply.lines[-30:])
        return reply

    def link_tree(self, c):
        for name in self.names:
            self.assertEqual(c.command("linkFile %s %s" % (name, name)).final, "OK file linked")

    def tool_runs(self, tool):
        return tool_runs(self.server.log(), tool)

    def capacity_kb(self, reply):
        hint = [h for h in reply.hints() if h.startswith("capacity ")]
        self.assertTrue(hint, reply.hints())
        return int(hint[-1].split()[1])

    def test_greeting_status_page_and_api_name_the_large_media(self):
        writer = "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-R-DL, DVD+R-DL, BD-R, BD-RE"
        hints = [l for l in self.pool[0].greeting_lines if l.startswith("HINT DVD")]
        self.assertEqual(hints, ["HINT " + " ".join(writer.split(", ")[2:])])
        rows = cells(request(self.server.scratch.port, "/status.html").text, "writers")
        self.assertIn(writer, [cell for row in rows for cell in row], rows)
        import json
        page = json.loads(request(self.server.scratch.port, "/api/v1/status").body)
        speeds = page["drives"][0]["capabilities"]["speeds"]
        self.assertEqual({m: speeds[m] for m in ("DVD-R-DL", "DVD+R-DL", "BD-R", "BD-RE")},
                         {"DVD-R-DL": 2, "DVD+R-DL": 2, "BD-R": 2, "BD-RE": 2})
        c = self.client()
        for medium in ("BD-R", "BD-RE", "DVD+R-DL", "DVD-R-DL"):
            self.assertEqual(c.command("setMedium %s" % medium).final, "OK ", medium)
        # Queued for the medium at a speed no drive reaches.
        self.assertEqual(c.command("newSession toofast").final, "OK ")
        upload_tree(c, {"t.txt": b"too fast\n"})
        self.assertEqual(c.command("setSpeed 8").final, "OK ")
        self.assertEqual(c.command("setMedium BD-R").final, "OK ")
        self.assertEqual(c.command("burnSession").final, "ERR No 8x BD-R writer available!")

    def test_speed_above_the_mediums_fastest_is_cut_to_it(self):
        s = self.server
        cases = [
            # medium, the speeds the disc reports, speed asked, -speed growisofs gets
            ("BD-RE", "1", "setSpeed 2", "-speed=1"),
            ("DVD+R-DL", "2.4,6,4", "setSpeed 2", "-speed=2"),
            ("BD-R", None, "setSpeed 2", "-speed=2"),
            # No speed asked: the drive chooses, nothing is added.
            ("BD-R", "1", None, None),
        ]
        for medium, reported, option, expected in cases:
            with self.subTest(medium=medium, reported=reported):
                s.sim("remove", 0)
                s.sim("insert", 0, medium, *(["--write-speeds", reported] if reported else []))
                self.burn(medium, lambda c: upload_tree(c, {"s.txt": b"speed\n"}), *([option] if option else []))
                speeds = [a for a in self.tool_runs("growisofs-dummy")[-1] if a.startswith("-speed")]
                self.assertEqual(speeds, [expected] if expected else [])

    def test_tree_over_9_gb_to_a_bd_r_is_read_back_whole_and_verified(self):
        s = self.server
        s.sim("insert", 0, "BD-R")
        reply = self.burn("BD-R", self.link_tree, "setVerify")
        self.assertIn("verifying", reply.hints())
        # No spare area by default: no format, growisofs told not to lay one out.
        self.assertNotIn("dvd-format started", reply.hints())
        run = self.tool_runs("growisofs-dummy")[-1]
        self.assertIn("-use-the-force-luke=notray,spare:none", run)
        self.assertEqual(self.capacity_kb(reply), 2 * 12219392)
        self.assertNotIn("pre-formatting", "\n".join(reply.lines))
        # The usage record counts the bytes written (more than the files hold).
        record = s.session_log()[-1].split()
        self.assertEqual(record[-2:], ["S", "OK"], record)
        self.assertGreater(int(record[-3]), sum(SIZES), record)
        image = s.image(0)
        self.assertGreater(os.path.getsize(image), sum(SIZES))
        if BIG:
            # growisofs runs the builder through the sum helper: the log names it.
            self.assertTrue(any("-iso-level 3" in l for l in reply.lines if "Executing '" in l))
            named = [l for l in s.log().splitlines() if "growisofs runs the image builder " in l]
            self.assertIn("xorrisofs-dummy", named[-1])
        self.assertLess(os.stat(image).st_blocks * 512, 64 * MIB, "the virtual disc is not sparse")
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(["xorriso", "-indev", image, "-osirrox", "on:sparse=1m", "-extract", "/", out],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertEqual(sorted(os.listdir(out)), self.names)
            for name, size in zip(self.names, SIZES):
                copy = os.path.join(out, name)
                self.assertEqual(os.path.getsize(copy), size, name)
                self.assertTrue(same_sparse_files(copy, os.path.join(s.export, name)), name)

    def test_bd_r_gets_a_second_session(self):
        s = self.server
        s.sim("insert", 0, "BD-R")
        first, second = {"one.txt": b"first\n"}, {"two.txt": b"second\n"}
        self.burn("BD-R", lambda c: upload_tree(c, first))
        s.sim("close", 0)
        self.burn("BD-R", lambda c: upload_tree(c, second))
        self.assertEqual(self.tool_runs("growisofs-dummy")[-1][0], "-M")
        starts = track_starts(s.sim("status", 0))
        self.assertEqual(len(starts), 2, s.sim("status", 0))
        self.assertEqual(starts[1] % 32, 0)
        self.assertEqual(iso_files(s.image(0), starts[1]), dict(first, **second))
        self.assertEqual(iso_files(s.image(0), starts[0]), first)

    def test_an_image_must_fit_the_room_a_bd_r_has(self):
        s = self.server
        s.sim("insert", 0, "BD-R")
        runs = len(self.tool_runs("growisofs-dummy")), len(self.tool_runs("dvd+rw-format-dummy"))
        # 12000 MiB fits a blank disc's 12219392 blocks but not the 5796864 the largest spare area leaves.
        big = self.sparse_image("big.iso", 12000 * MIB, {"two.txt": b"two\n"})
        reply = self.burn_image("BD-R", big, "maxspare", "setSpareArea max")
        self.assertEqual(reply.final, "ERR :-( /dev/scd0: 5796864 blocks are free, 6144000 to be written!",
                         reply.lines[-10:])
        self.assertEqual((len(self.tool_runs("growisofs-dummy")), len(self.tool_runs("dvd+rw-format-dummy"))), runs,
                         "the disc was touched for a refused image")
        self.assertEqual(track_starts(s.sim("status", 0)), [])
        self.assertNotIn("formatted", s.sim("status", 0))
        s.sim("close", 0)
        first = self.burn_image("BD-R", self.sparse_image("first.iso", 14000 * MIB, {"one.txt": b"one\n"}))
        self.assertEqual(first.final, "OK cdrecord success", first.lines[-30:])
        # After it no image fits, however small: it would start at block 0.
        s.sim("close", 0)
        reply = self.burn_image("BD-R", big)
        self.assertEqual(reply.final, "ERR a disc image needs a blank BD-R: this one holds data")
        self.assertEqual(len(track_starts(s.sim("status", 0))), 1, s.sim("status", 0))

    def test_spare_area_of_a_bd_r(self):
        s = self.server
        cases = [
            # word, formatted by dvd+rw-format, growisofs lays out the least one, capacity in blocks
            ("default", True, False, 11826176),
            ("max", True, False, 5796864),
            ("min", False, True, 12088320),
            ("none", False, False, 12219392),
        ]
        for word, formatted, preformat, blocks in cases:
            with self.subTest(word):
                s.sim("remove", 0)
                s.sim("insert", 0, "BD-R")
                reply = self.burn("BD-R", lambda c: upload_tree(c, {"s.txt": word.encode()}),
                                  "setSpareArea %s" % word)
                self.assertEqual("dvd-format started" in reply.hints(), formatted, reply.hints())
                if formatted:
                    self.assertIn("-ssa=%s" % word, self.tool_runs("dvd+rw-format-dummy")[-1])
                text = "\n".join(reply.lines)
                self.assertEqual("pre-formatting blank BD-R for 24.8GB..." in text, preformat, text)
                self.assertEqual(self.capacity_kb(reply), 2 * blocks)
                self.assertEqual(iso_files(s.image(0)), {"s.txt": word.encode()})
        c = self.client()
        for bad in ("setSpareArea huge", "setSpareArea", "setSpareArea a b"):
            self.assertEqual(c.command(bad).final, "ERR setSpareArea [none | min | default | max]", bad)

    def test_client_asks_for_the_spare_area_of_a_bd_r(self):
        s = self.server
        s.sim("insert", 0, "BD-R")
        image = os.path.join(s.export, self.sparse_image("spare.iso", MIB, {"s.txt": b"spare\n"}))
        formats = len(self.tool_runs("dvd+rw-format-dummy"))
        r = run(["image", image, "--medium", "BD-R", "--spare-area", "max", "--json"], client_env(s.scratch.port))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(self.tool_runs("dvd+rw-format-dummy")), formats + 1)
        self.assertIn("-ssa=max", self.tool_runs("dvd+rw-format-dummy")[-1])
        self.assertEqual(iso_files(s.image(0)), {"s.txt": b"spare\n"})

    def test_bd_re_formatted_written_appended_and_blanked(self):
        s = self.server
        s.sim("insert", 0, "BD-RE")
        first, second = {"a.txt": b"first\n"}, {"b.txt": b"second\n"}
        reply = self.burn("BD-RE", lambda c: upload_tree(c, first))
        self.assertIn("dvd-format started", reply.hints())
        self.assertIn("-ssa=default", self.tool_runs("dvd+rw-format-dummy")[-1])
        self.assertEqual(self.tool_runs("growisofs-dummy")[-1][0], "-Z")
        self.assertEqual(self.capacity_kb(reply), 2 * 11826176)
        self.assertIn("formatted", s.sim("status", 0))
        s.sim("close", 0)
        reply = self.burn("BD-RE", lambda c: upload_tree(c, second))
        self.assertNotIn("dvd-format started", reply.hints())
        self.assertEqual(self.tool_runs("growisofs-dummy")[-1][0], "-M")
        # Grown in place: one file system with both sessions' files.
        self.assertEqual(iso_files(s.image(0)), dict(first, **second))
        formats = len(self.tool_runs("dvd+rw-format-dummy"))
        for mode in ("fast", "all"):
            s.sim("close", 0)
            c = self.client("BD-RE")
            reply = c.command("blank %s" % mode)
            self.assertEqual(reply.final, "OK cdrecord success", reply.lines[-20:])
            self.assertEqual(self.tool_runs("growisofs-dummy")[-1][0], "-Z")
            self.assertNotIn("wodim", "\n".join(reply.lines))
        self.assertEqual(track_starts(s.sim("status", 0)), [])
        # Still formatted after blanking: written again without a new format.
        s.sim("close", 0)
        self.burn("BD-RE", lambda c: upload_tree(c, {"c.txt": b"again\n"}))
        self.assertEqual(len(self.tool_runs("dvd+rw-format-dummy")), formats)
        self.assertEqual(iso_files(s.image(0)), {"c.txt": b"again\n"})

    def test_a_bd_r_is_not_blanked_and_never_given_to_cdrecord(self):
        s = self.server
        s.sim("insert", 0, "BD-R")
        runs = len(self.tool_runs("cdrecord-dummy"))
        c = self.client("BD-R")
        reply = c.command("blank fast")
        self.assertEqual(reply.final, "ERR a BD-R cannot be blanked", reply.lines[-10:])
        writes = [r for r in self.tool_runs("cdrecord-dummy")[runs:] if any(a.startswith("blank=") for a in r)]
        self.assertEqual(writes, [])
        self.assertEqual(c.command("noop").final, "OK ")

    def sparse_image(self, name, size, files):
        """A ready ISO image in the export directory holding files, made by
        genisoimage and grown with a hole to size bytes."""
        path = os.path.join(self.server.export, name)
        with tempfile.TemporaryDirectory() as tree:
            for n, data in files.items():
                with open(os.path.join(tree, n), "wb") as f:
                    f.write(data)
            subprocess.run(["genisoimage", "-quiet", "-R", "-o", path, tree], check=True)
        os.truncate(path, size)
        self.addCleanup(os.unlink, path)
        return name

    def burn_image(self, medium, name, session=None, *options):
        c = self.client(medium)
        self.assertEqual(c.command("newSession %s" % (session or name.split(".")[0])).final, "OK ")
        for option in options:
            self.assertEqual(c.command(option).final, "OK ", option)
        self.assertEqual(c.command("linkTrack %s iso" % name).final, "OK track linked")
        return c.command("burnSession")

    def test_image_onto_a_write_once_disc_holding_data_is_refused_untouched(self):
        s = self.server
        old = os.path.join(s.export, self.sparse_image("old.iso", 4 * MIB, {"old.txt": b"old\n"}))
        image = self.sparse_image("new.iso", 2 * MIB, {"new.txt": b"new\n"})
        for medium in ("BD-R", "DVD+R-DL", "DVD-R-DL"):
            with self.subTest(medium):
                s.sim("remove", 0)
                s.sim("insert", 0, medium, "--image", old, "--appendable")
                # The refused disc is ejected as after any failed burn; nothing else changes.
                before = re.sub(r"tray \w+", "tray", s.sim("status", 0))
                runs = len(self.tool_runs("growisofs-dummy")), len(self.tool_runs("dvd+rw-format-dummy"))
                reply = self.burn_image(medium, image, "on" + medium.replace("+", "P").replace("-", ""))
                self.assertEqual(reply.final, "ERR a disc image needs a blank %s: this one holds data" % medium,
                                 reply.lines[-10:])
                self.assertEqual((len(self.tool_runs("growisofs-dummy")), len(self.tool_runs("dvd+rw-format-dummy"))),
                                 runs, "the disc was touched")
                self.assertEqual(re.sub(r"tray \w+", "tray", s.sim("status", 0)), before)
                self.assertEqual(iso_files(s.image(0)), {"old.txt": b"old\n"})
        # A rewritable disc holding data takes the image in place of it: the
        # room is the whole disc, more than the first session left.
        full = os.path.join(s.export, self.sparse_image("full.iso", 14000 * MIB, {"old.txt": b"old\n"}))
        big = self.sparse_image("big.iso", 12000 * MIB, {"new.txt": b"new\n"})
        s.sim("remove", 0)
        s.sim("insert", 0, "BD-RE", "--image", full, "--appendable")
        reply = self.burn_image("BD-RE", big)
        self.assertEqual(reply.final, "OK cdrecord success", reply.lines[-10:])
        self.assertEqual(self.tool_runs("growisofs-dummy")[-1][0], "-Z")
        self.assertEqual(iso_files(s.image(0)), {"new.txt": b"new\n"})

    def test_dvd_plus_r_dl_written_across_the_layer_break_and_appended(self):
        s = self.server
        s.sim("insert", 0, "DVD+R-DL")
        # More than the first layer's 2086912 blocks.
        size = 4400 * MIB
        reply = self.burn_image("DVD+R-DL", self.sparse_image("layers.iso", size, {"first.txt": b"first\n"}))
        self.assertEqual(reply.final, "OK cdrecord success", reply.lines[-30:])
        split = [l for l in reply.lines if "splitting layers at" in l]
        self.assertTrue(split, reply.lines[-30:])
        at = int(re.search(r"splitting layers at (\d+) blocks", split[0]).group(1))
        self.assertEqual((at % 16, at), (0, (size // 2048 // 2 + 15) // 16 * 16))
        self.assertEqual(self.capacity_kb(reply), 2 * 4173824)
        self.assertLess(os.stat(s.image(0)).st_blocks * 512, 64 * MIB, "the virtual disc is not sparse")
        s.sim("close", 0)
        self.burn("DVD+R-DL", lambda c: upload_tree(c, {"more.txt": b"more\n"}))
        self.assertEqual(self.tool_runs("growisofs-dummy")[-1][0], "-M")
        starts = track_starts(s.sim("status", 0))
        self.assertEqual(len(starts), 2, s.sim("status", 0))
        self.assertGreaterEqual(starts[1], size // 2048)
        self.assertEqual(iso_files(s.image(0), starts[1]), {"first.txt": b"first\n", "more.txt": b"more\n"})
        # A write-once disc is not blanked: the refusal leaves it as it was.
        s.sim("close", 0)
        c = self.client("DVD+R-DL")
        self.assertTrue(c.command("blank fast").final.startswith("ERR "))
        self.assertEqual(track_starts(s.sim("status", 0)), starts)

    def test_full_dvd_r_dl_and_failing_bd_format_fail_the_burn(self):
        s = self.server
        s.sim("insert", 0, "DVD-R-DL")
        blocks = 4171712 + 100
        reply = self.burn_image("DVD-R-DL", self.sparse_image("full.iso", blocks * 2048, {"f.txt": b"full\n"}))
        self.assertEqual(reply.final, "ERR :-( /dev/scd0: %d blocks are free, %d to be written!" % (4171712, blocks),
                         reply.lines[-10:])
        self.assertEqual(track_starts(s.sim("status", 0)), [])

        s.sim("remove", 0)
        s.sim("insert", 0, "BD-RE")
        s.sim("fault", 0, "format-fails")
        writes = len(self.tool_runs("growisofs-dummy"))
        c = self.client("BD-RE")
        self.assertEqual(c.command("newSession fails").final, "OK ")
        upload_tree(c, {"f.txt": b"never\n"})
        reply = c.command("burnSession")
        self.assertTrue(reply.final.startswith("ERR "), reply.lines[-10:])
        self.assertIn("dvd-format started", reply.hints())
        # growisofs never wrote onto the disc whose format failed.
        self.assertEqual(len(self.tool_runs("growisofs-dummy")), writes)
        self.assertEqual(c.command("noop").final, "OK ")


if __name__ == "__main__":
    unittest.main()
