"""Uploads into a session: a directory tree in one piece and in pieces,
image tracks, the per-session size limit, files of the export directory and
the link check, the local-file check for clients on the server's own host,
and a client stream that ends inside an upload.
"""
import os
import socket
import stat
import unittest

from session_support import Server, read
from pyrelle_harness import wait_until

TIME = 1234567890


def track_dir(server, number=1):
    """The data track of the one session of this test's connection."""
    dirs = [os.path.join(server.spool, n) for n in os.listdir(server.spool)]
    return [os.path.join(d, "track%03d" % number) for d in dirs]


class UploadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(maxOpenSessions=10, maxMBytesPerSession=2, audioCDSupport="off")
        cls.pool = cls.server.clients(10, remote=1)
        cls.remote = cls.pool.pop()

    @classmethod
    def tearDownClass(cls):
        for c in cls.pool + [cls.remote]:
            c.close()
        cls.server.stop()

    def session(self, c=None, user="u"):
        """A client logged in with a fresh named session; returns it and the session directory."""
        c = c or self.pool.pop()
        self.addCleanup(c.close)
        name = self.id().rsplit(".", 1)[1][5:25]
        self.server.login(c, user)
        self.assertEqual(c.command("newSession %s" % name).final, "OK ")
        return c, self.server.session_dir("%s-%s" % (user, name.replace("-", "_")))

    def local_file(self, name, data):
        path = os.path.join(self.server.scratch.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # ------------------------------------------------------------ data tracks

    def test_tree_in_one_piece_and_in_pieces(self):
        c, sdir = self.session()
        body = os.urandom(10000)
        for line, data in [("putFile top.txt 5 640 %d" % TIME, b"hello"),
                           ("putFile a/b/c.bin %d 600 %d" % (len(body), TIME), body),
                           ("putFile a/empty 0 644 %d" % TIME, b"")]:
            self.assertEqual(c.upload(line, data).final, "OK file stored", line)
        self.assertEqual(c.command("mkdir emptydir/inner 755 %d" % TIME).final, "OK directory created")

        pieces = [os.urandom(7000), b"x", os.urandom(5000)]
        self.assertEqual(c.command("putFileStart big/p.bin").final, "OK file created")
        for piece in pieces:
            self.assertEqual(c.upload("putFileContinue %d" % len(piece), piece).final, "OK file continued")
        self.assertEqual(c.command("putFileEnd 604 %d" % (TIME + 1)).final, "OK file closed")

        track = os.path.join(sdir, "track001")
        expected = {"top.txt": (b"hello", 0o640, TIME), "a/b/c.bin": (body, 0o600, TIME),
                    "a/empty": (b"", 0o644, TIME), "big/p.bin": (b"".join(pieces), 0o604, TIME + 1)}
        for name, (data, mode, mtime) in expected.items():
            path = os.path.join(track, name)
            st = os.stat(path)
            self.assertEqual((read(path), stat.S_IMODE(st.st_mode), int(st.st_mtime)), (data, mode, mtime), name)
        inner = os.path.join(track, "emptydir", "inner")
        self.assertTrue(os.path.isdir(inner))
        self.assertEqual(int(os.stat(inner).st_mtime), TIME)

        self.assertEqual(c.command("remove a/b").final, "OK file removed")
        self.assertFalse(os.path.exists(os.path.join(track, "a", "b")))
        self.assertEqual(c.command("remove nothing/here").final, "OK file removed")
        self.assertEqual(c.command("closeSession").final, "OK ")
        # Kilobytes rounded up per piece: 1 + 10 + 0 + 7 + 1 + 5, less the 10 of
        # a/b/c.bin, which the removal gave back.
        self.assertEqual(self.server.info(os.path.basename(sdir)), "sizeInKBytes=14\nfiles=4\ntracks=1\n")

    def test_image_track_and_audio_switched_off(self):
        c, sdir = self.session()
        image = os.urandom(4096)
        self.assertEqual(c.upload("putTrack iso 4096", image).final, "OK file stored")
        self.assertEqual(c.upload("putTrack continue 10", b"0123456789").final, "OK file stored")
        self.assertEqual(read(os.path.join(sdir, "track001.iso")), image + b"0123456789")
        for line in ("putTrack wav 5", "putTrack mp3 5", "putTrack ogg 5"):
            self.assertEqual(c.upload(line, b"quit\n").final, "ERR no audio CD support", line)
        # The next upload starts a data track after the image.
        self.assertEqual(c.upload("putFile f 1 644 0", b"1").final, "OK file stored")
        self.assertTrue(os.path.isfile(os.path.join(sdir, "track002", "f")))

    def test_refused_uploads_leave_nothing_behind(self):
        c, sdir = self.session()
        big = 2 * 1024 * 1024 + 1
        lines = (b"quit\n" * (big // 5 + 1))[:big]  # would end the connection if read as lines
        self.assertEqual(c.upload("putFile small 1000 644 0", b"s" * 1000).final, "OK file stored")
        r = c.upload("putFile big %d 644 0" % big, lines)
        self.assertEqual(r.final, "ERR session to big")
        self.assertEqual(c.command("putFileStart p").final, "OK file created")
        self.assertEqual(c.upload("putFileContinue 10", b"0123456789").final, "OK file continued")
        r = c.upload("putFileContinue %d" % big, b"\n" * big)
        self.assertEqual(r.final, "ERR session to big")
        # The refused file is refused to its end: never closed truncated.
        self.assertEqual(c.upload("putFileContinue 4", b"tail").final, "ERR session to big")
        self.assertEqual(c.command("putFileEnd 644 0").final, "ERR session to big")
        self.assertEqual(c.upload("putTrack iso %d" % big, lines).final,
                         "ERR session to big")
        self.assertEqual(c.command("noop").final, "OK ")
        # Nothing of the refused uploads is left to be burned.
        self.assertEqual(sorted(os.listdir(os.path.join(sdir, "track001"))), ["small"])
        self.assertFalse(os.path.exists(os.path.join(sdir, "track002.iso")))
        self.assertEqual(c.command("closeSession").final, "OK ")
        info = self.server.info(os.path.basename(sdir))
        self.assertEqual(info, "sizeInKBytes=1\nfiles=1\ntracks=1\n")

    # ------------------------------------------------------------ export directory

    def test_linked_files_and_the_link_check(self):
        export = self.server.export
        os.makedirs(os.path.join(export, "photos"), exist_ok=True)
        with open(os.path.join(export, "photos", "p.jpg"), "wb") as f:
            f.write(b"jpeg")
        c, sdir = self.session()
        self.assertEqual(c.command("linkFile photos pics").final, "OK file linked")
        self.assertEqual(c.command("linkFile photos/p.jpg deep/one.jpg").final, "OK file linked")
        track = os.path.join(sdir, "track001")
        self.assertEqual(os.readlink(os.path.join(track, "pics")), os.path.join(export, "photos"))
        self.assertEqual(read(os.path.join(track, "deep", "one.jpg")), b"jpeg")
        cases = [("putFileStart pics/x", b""), ("putFile pics/y 5 644 0", b"quit\n"),
                 ("putFile pics 5 644 0", b"quit\n"), ("mkdir pics/z 755 0", b""),
                 ("remove pics/p.jpg", b""), ("remove pics", b""), ("linkFile photos/p.jpg pics/q", b"")]
        for line, data in cases:
            self.assertEqual(c.upload(line, data).final, "ERR file name contains link", line)
        self.assertTrue(os.path.exists(os.path.join(export, "photos", "p.jpg")))
        self.assertEqual(sorted(os.listdir(os.path.join(export, "photos"))), ["p.jpg"])
        self.assertEqual(c.command("linkFile nosuch x").final, "ERR File nosuch does not exist on the server")
        self.assertEqual(c.command("linkTrack nosuch.wav wav").final,
                         "ERR Track nosuch.wav does not exist on the server")
        self.assertEqual(c.command("noop").final, "OK ")

    # ------------------------------------------------------------ local-file check

    def test_local_file_of_3_MB_is_linked_once_its_first_megabyte_matched(self):
        data = os.urandom(3 * 1024 * 1024)
        path = self.local_file("local-3mb.bin", data)
        c, sdir = self.session()
        self.assertEqual(c.command("putFileStart music/big.bin %s/" % path).final, "OK file created")
        piece = 512 * 1024
        finals = [c.upload("putFileContinue %d" % piece, data[i:i + piece]).final
                  for i in range(0, len(data), piece)]
        self.assertEqual(finals, ["OK file continued"] + ["OK file linked"] * 5)
        self.assertEqual(c.command("putFileEnd 600 0").final, "OK file closed")
        stored = os.path.join(sdir, "track001", "music", "big.bin")
        self.assertTrue(os.path.islink(stored))
        self.assertEqual(os.readlink(stored), path)
        # Linked bytes are not stored, so the 2 MB limit did not apply.
        self.assertEqual(c.command("closeSession").final, "OK ")
        self.assertTrue(self.server.info(os.path.basename(sdir)).startswith("sizeInKBytes=0\n"))

    def test_local_file_that_differs_is_copied(self):
        data = os.urandom(300000)
        changed = bytearray(data)
        changed[100] ^= 0xFF
        path = self.local_file("local-differs.bin", bytes(changed))
        c, sdir = self.session()
        self.assertEqual(c.command("putFileStart copy.bin %s" % path).final, "OK file created")
        for i in range(0, len(data), 100000):
            self.assertEqual(c.upload("putFileContinue 100000", data[i:i + 100000]).final, "OK file continued")
        self.assertEqual(c.command("putFileEnd 644 0").final, "OK file closed")
        stored = os.path.join(sdir, "track001", "copy.bin")
        self.assertFalse(os.path.islink(stored))
        self.assertEqual(read(stored), data)
        self.assertTrue(wait_until(lambda: path + " does not match" in self.server.log(), 5))

    def test_small_local_file_is_linked_only_when_all_of_it_was_sent(self):
        data = os.urandom(5000)
        path = self.local_file("local-small.bin", data)
        c, sdir = self.session()
        track = os.path.join(sdir, "track001")
        cases = [("whole", data, True), ("first-part", data[:1000], False), ("nothing", b"", False)]
        for name, sent, linked in cases:
            self.assertEqual(c.command("putFileStart %s %s" % (name, path)).final, "OK file created")
            if sent:
                self.assertEqual(c.upload("putFileContinue %d" % len(sent), sent).final, "OK file continued")
            self.assertEqual(c.command("putFileEnd 644 0").final, "OK file closed")
            stored = os.path.join(track, name)
            self.assertEqual((os.path.islink(stored), read(stored)), (linked, sent if not linked else data), name)
        # A path that is missing or a directory: an ordinary upload.
        for name, local in [("missing", path + ".nope"), ("directory", self.server.scratch.dir)]:
            self.assertEqual(c.command("putFileStart %s %s" % (name, local)).final, "OK file created")
            self.assertEqual(c.upload("putFileContinue 3", b"abc").final, "OK file continued")
            self.assertEqual(c.command("putFileEnd 644 0").final, "OK file closed")
            self.assertEqual(read(os.path.join(track, name)), b"abc")
            self.assertFalse(os.path.islink(os.path.join(track, name)))

    def test_local_path_from_another_host_is_an_ordinary_upload(self):
        data = os.urandom(5000)
        path = self.local_file("local-remote.bin", data)
        c, sdir = self.session(self.remote)
        self.assertEqual(c.command("putFileStart r.bin %s" % path).final, "OK file created")
        self.assertEqual(c.upload("putFileContinue %d" % len(data), data).final, "OK file continued")
        self.assertEqual(c.command("putFileEnd 644 0").final, "OK file closed")
        stored = os.path.join(sdir, "track001", "r.bin")
        self.assertFalse(os.path.islink(stored))
        self.assertEqual(read(stored), data)

    # ------------------------------------------------------------ broken streams

    def test_a_stream_that_ends_inside_an_upload(self):
        c = self.pool.pop()
        self.addCleanup(c.close)
        self.assertEqual(c.command("newSession").final, "OK ")
        c.send_raw(b"putFile cut.bin 100000 644 0\n" + b"x" * 10)
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.read_reply().final, "ERR unexpected end of inStream")
        self.assertTrue(c.at_end())
        self.assertTrue(self.server.alive())
        # The temporary session of that connection leaves the spool.
        self.assertTrue(wait_until(lambda: not any(n.startswith(":") for n in os.listdir(self.server.spool))))


if __name__ == "__main__":
    unittest.main()
