"""Audio tracks: MP3, Ogg Vorbis and WAV uploads converted to CD audio while
they arrive (whatever their rate and channels), tracks linked or converted
from the export directory, and the listings of the export directory with
the lengths of audio files.
"""
import os
import struct
import unittest

from pyrelle_harness import SharedServer
from session_support import Server, read, tone_mp3, tone_ogg, tone_wav, tools_present, wav_header

CD_BYTES_PER_SECOND = 44100 * 4


@unittest.skipUnless(tools_present(), "sox, lame, oggenc, mpg123 and ogg123 are needed")
class AudioTracksTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = s = Server(maxOpenSessions=6)
        d = os.path.join(s.scratch.dir, "fixtures")
        os.makedirs(d)
        cls.mp3 = tone_mp3(os.path.join(d, "stereo.mp3"), 3)
        cls.ogg = tone_ogg(os.path.join(d, "mono22050.ogg"), 2, rate=22050, channels=1)
        cls.wav = tone_wav(os.path.join(d, "mono22050.wav"), 2, rate=22050, channels=1)
        music = os.path.join(s.export, "music")
        os.makedirs(os.path.join(music, "sub"))
        tone_mp3(os.path.join(music, "My Song.mp3"), 180, channels=1, kbps=32)
        tone_ogg(os.path.join(music, "a.ogg"), 2)
        tone_wav(os.path.join(music, "cd.wav"), 2)
        tone_wav(os.path.join(music, "low.wav"), 1, rate=22050, channels=1)
        tone_mp3(os.path.join(music, "tagged.mp3"), 1, rate=22050, channels=1, kbps=32, tags=True)
        header = bytearray(read(os.path.join(music, "cd.wav"))[:44])
        header[28:32] = struct.pack("<I", 0)  # bytes per second
        with open(os.path.join(music, "zero.wav"), "wb") as f:
            f.write(bytes(header) + b"\0" * 400)
        with open(os.path.join(music, "notes.txt"), "w") as f:
            f.write("notes")
        os.makedirs(os.path.join(s.export, "broken"))
        with open(os.path.join(s.export, "broken", "bad.wav"), "wb") as f:
            f.write(b"RIFX this is not a wave file at all, not at all...")
        cls.pool = s.clients(5)

    def session(self):
        c = self.pooled()
        self.server.login(c, "dj")
        name = self.id().rsplit(".", 1)[1][5:20]
        self.assertEqual(c.command("newSession %s" % name).final, "OK ")
        return c, self.server.session_dir("dj-" + name)

    def assertCDTrack(self, path, seconds, tolerance):
        data = read(path)
        h = wav_header(data)
        self.assertEqual((h["riff"], h["wave"], h["fmt"], h["fmt_size"], h["data_id"]),
                         (b"RIFF", b"WAVE", b"fmt ", 16, b"data"), path)
        self.assertEqual((h["tag"], h["channels"], h["rate"], h["byte_rate"], h["align"], h["bits"]),
                         (1, 2, 44100, CD_BYTES_PER_SECOND, 4, 16), path)
        self.assertEqual(h["data_size"], len(data) - 44, path)
        self.assertEqual(h["riff_size"], len(data) - 8, path)
        self.assertAlmostEqual(h["data_size"] / CD_BYTES_PER_SECOND, seconds, delta=tolerance, msg=path)
        self.assertGreater(len(set(data[44 + 1000:44 + 5000])), 16, "a tone, not silence")

    def test_uploaded_tracks_are_stored_as_cd_audio(self):
        c, sdir = self.session()
        mp3 = read(self.mp3)
        third = len(mp3) // 3
        pieces = [("putTrack mp3", mp3[:third]), ("putTrack continue", mp3[third:2 * third]),
                  ("putTrack continue", mp3[2 * third:])]
        for line, piece in pieces:
            self.assertEqual(c.upload("%s %d" % (line, len(piece)), piece).final, "OK file stored", line)
        for type_, path in [("OGG", self.ogg), ("wav", self.wav)]:
            data = read(path)
            self.assertEqual(c.upload("putTrack %s %d" % (type_, len(data)), data).final, "OK file stored")
        # A data upload starts a track of its own after the audio tracks.
        self.assertEqual(c.upload("putFile cover.txt 2 644 0", b"hi").final, "OK file stored")
        self.assertEqual(c.command("closeSession").final, "OK ")
        self.assertCDTrack(os.path.join(sdir, "track001.wav"), 3.0, 0.06)
        self.assertCDTrack(os.path.join(sdir, "track002.wav"), 2.0, 0.02)
        self.assertCDTrack(os.path.join(sdir, "track003.wav"), 2.0, 0.01)
        self.assertTrue(os.path.isfile(os.path.join(sdir, "track004", "cover.txt")))
        self.assertTrue(self.server.info(os.path.basename(sdir)).endswith("files=1\ntracks=4\n"))

    def test_linked_tracks(self):
        c, sdir = self.session()
        cases = [("music/cd.wav", "wav"), ("music/low.wav", "wav"), ("music/a.ogg", "ogg"),
                 ("music/tagged.mp3", "mp3")]
        for path, type_ in cases:
            self.assertEqual(c.command("linkTrack %s %s" % (path, type_)).final, "OK track linked", path)
        self.assertEqual(c.command("closeSession").final, "OK ")
        first = os.path.join(sdir, "track001.wav")
        self.assertEqual(os.readlink(first), os.path.join(self.server.export, "music", "cd.wav"))
        for number, seconds, tolerance in [(2, 1.0, 0.01), (3, 2.0, 0.02), (4, 1.0, 0.1)]:
            path = os.path.join(sdir, "track%03d.wav" % number)
            self.assertFalse(os.path.islink(path))
            self.assertCDTrack(path, seconds, tolerance)

    def test_a_broken_track_keeps_the_stream_in_step(self):
        c, sdir = self.session()
        garbage = os.urandom(20000)
        # Each decoder gives up on noise, early or late; the bytes are consumed either way.
        for line in ("putTrack mp3", "putTrack continue", "putTrack wav", "putTrack ogg"):
            r = c.upload("%s %d" % (line, len(garbage)), garbage)
            self.assertIn(r.final, ("OK file stored", "ERR unexpected end of converter"), line)
        self.assertEqual(c.command("noop").final, "OK ")
        self.assertEqual(c.command("closeSession").final, "OK ")
        for number in (1, 2, 3):
            data = read(os.path.join(sdir, "track%03d.wav" % number))
            h = wav_header(data)
            self.assertEqual((h["channels"], h["rate"], h["data_size"]), (2, 44100, len(data) - 44))
        self.assertTrue(self.server.alive())

    def test_list_and_stat_of_the_export_directory(self):
        c = self.pooled()
        self.assertEqual(c.command("setProtocol 4").final, "OK ")
        music = os.path.join(self.server.export, "music")
        size = lambda name: os.path.getsize(os.path.join(music, name))
        song = size("My Song.mp3")
        self.assertEqual(song // 4000, 180)  # 32 kbit/s
        r = c.command("list music")
        self.assertEqual(r.final, "OK list done")
        expected = {
            "HINT f %d My%%20Song.mp3 MP3 180" % song,
            "HINT f %d a.ogg OGG 2" % size("a.ogg"),
            "HINT f %d cd.wav WAV 2" % size("cd.wav"),
            "HINT f %d low.wav WAV 1" % size("low.wav"),
            "HINT f %d tagged.mp3 MP3 %d" % (size("tagged.mp3"), size("tagged.mp3") // 4000),
            "HINT f %d zero.wav WAV 0" % size("zero.wav"),
            "HINT f 5 notes.txt",
            "HINT d %d sub" % size("sub"),
        }
        self.assertEqual(set(r.lines), expected)
        self.assertEqual(len(r.lines), len(expected))
        cases = [("stat music/My%20Song.mp3", ["HINT f %d MP3 180" % song], "OK "),
                 ("stat music/zero.wav", ["HINT f %d WAV 0" % size("zero.wav")], "OK "),
                 ("stat music", ["HINT d %d" % size(".")], "OK "),
                 ("stat music/notes.txt", ["HINT f 5"], "OK "),
                 ("stat music/nosuch", [], "ERR does not exist"),
                 ("list music/notes.txt", [], "ERR not a directory"),
                 ("list nosuch", [], "ERR not a directory")]
        for line, lines, final in cases:
            r = c.command(line)
            self.assertEqual((r.lines, r.final), (lines, final), line)
        r = c.command("stat broken/bad.wav")
        self.assertTrue(r.final.startswith("ERR "), r)
        r = c.command("list broken")
        self.assertTrue(r.final.startswith("ERR "), r)
        self.assertEqual(c.command("noop").final, "OK ")


if __name__ == "__main__":
    unittest.main()
