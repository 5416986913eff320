"""Audio CDs as people make them, through the daemon in simulation mode:
an album of FLAC, MP3 and Ogg Vorbis tracks with tags burnt without gaps
and with CD-TEXT, read back from the virtual disc (samples, track starts,
CD-TEXT); pauses and texts chosen by the client; a damaged FLAC file.
"""
import math
import os
import re
import shutil
import struct
import unittest

from pyrelle_harness import SharedServer
from burn_support import BurnServer
from client_support import client_env, run as run_client
from session_support import read, run, tone_wav, tools_present

FRAME = 2352


def sectors(data_bytes):
    return (data_bytes + FRAME - 1) // FRAME


def wav_data(path):
    """The samples of a WAV file (its data chunk)."""
    data = read(path)
    at = 12
    while at + 8 <= len(data):
        cid, size = struct.unpack("<4sI", data[at:at + 8])
        if cid == b"data":
            return data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    raise ValueError("no data chunk in %s" % path)


def disc_tracks(status):
    """(start, length, pregap) of each track pyrelle-sim status lists."""
    return [(int(m[0]), int(m[1]), int(m[2] or 0))
            for m in re.findall(r"start (\d+) length (\d+) audio(?: pregap (\d+))?", status)]


def last_recorder_args(log):
    """The arguments of the last write the log shows the recorder's command line of."""
    runs, args = [], None
    for line in log.splitlines():
        m = re.search(r"Process: <(.*)>$", line)
        if m:
            args = []
            runs.append(args)
            continue
        m = re.search(r"\s\d+: <(.*)>$", line)
        if m and args is not None:
            args.append(m.group(1))
    return [a for a in runs if "-pad" in a][-1]


def cd_text(status):
    """{"album" or track number: (title, performer)} from pyrelle-sim status."""
    found = {}
    for what, title, performer in re.findall(r'cd-text (album|track \d+) title "(.*)" performer "(.*)"', status):
        found["album" if what == "album" else int(what.split()[1])] = (title, performer)
    return found


@unittest.skipUnless(tools_present() and shutil.which("flac"), "sox, lame, oggenc, mpg123, ogg123 and flac are needed")
class AudioCDTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = s = BurnServer(drives=("cd",), maxOpenSessions=6, maxOpenConnections=10)
        d = cls.dir = os.path.join(s.scratch.dir, "album")
        os.makedirs(d)
        # The FLAC track's source, 44100 Hz stereo: its samples must reach the disc unchanged.
        cls.flac_source = tone_wav(os.path.join(d, "one.wav"), 2)
        cls.flac = os.path.join(d, "one.flac")
        run("flac", "-s", "-f", "-o", cls.flac, "-T", "TITLE=Opening", "-T", "ARTIST=The Band",
            "-T", "ALBUM=Live at Home", "-T", "ALBUMARTIST=The Band", cls.flac_source)
        wav = tone_wav(os.path.join(d, "two.wav"), 3, rate=48000, channels=1)
        cls.mp3 = os.path.join(d, "two.mp3")
        run("lame", "--quiet", "--tt", "Ωmega Café", "--ta", "The Band", "--tl", "Live at Home", wav, cls.mp3)
        wav = tone_wav(os.path.join(d, "three.wav"), 1, rate=22050)
        cls.ogg = os.path.join(d, "three.ogg")
        run("oggenc", "--quiet", "-t", "Closing", "-a", "The Band", "-l", "Live at Home", "-o", cls.ogg, wav)
        music = os.path.join(s.export, "music")
        os.makedirs(music)
        shutil.copy(cls.flac, os.path.join(music, "one.flac"))
        cls.pool = s.clients(8)

    def setUp(self):
        self.server.sim("remove", 0)
        self.server.sim("insert", 0, "CD-R")

    def client(self, suffix=""):
        c = self.pooled()
        self.server.login(c, "dj")
        name = self.id().rsplit(".", 1)[1][5:25] + suffix
        self.assertEqual(c.command("newSession %s" % name).final, "OK ")
        return c, self.server.session_dir("dj-" + name)

    def upload_album(self, c):
        for kind, path in (("flac", self.flac), ("mp3", self.mp3), ("ogg", self.ogg)):
            data = read(path)
            self.assertEqual(c.upload("putTrack %s %d" % (kind, len(data)), data).final, "OK file stored", path)

    def burn(self, c, *options):
        for line in options:
            self.assertEqual(c.command(line).final, "OK ", line)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        return self.server.sim("status", 0)

    def test_gapless_album_with_cd_text_reads_back(self):
        self.assertIn("HINT flac", self.pool[0].greeting_lines)
        c, sdir = self.client()
        self.upload_album(c)
        status = self.burn(c, "setGap 0")
        disc = os.path.dirname(self.server.image(0))
        stored = [read(os.path.join(sdir, "track%03d.wav" % n))[44:] for n in (1, 2, 3)]
        # The samples: the FLAC track's are its source's; every track's are what the server decoded.
        self.assertEqual(stored[0], wav_data(self.flac_source))
        for number, samples in enumerate(stored, 1):
            written = read(os.path.join(disc, "audio-%02d.cdda" % number))
            self.assertEqual(written, samples, number)
        # The starts: one after the other, no pregap.
        lengths = [sectors(len(s)) for s in stored]
        self.assertEqual(disc_tracks(status), [(0, lengths[0], 0), (lengths[0], lengths[1], 0),
                                               (lengths[0] + lengths[1], lengths[2], 0)])
        # The CD-TEXT, in Latin-1 (shown in UTF-8); the omega is no Latin-1 character.
        self.assertEqual(cd_text(status), {"album": ("Live at Home", "The Band"), 1: ("Opening", "The Band"),
                                           2: ("_mega Café", "The Band"), 3: ("Closing", "The Band")})
        args = last_recorder_args(self.server.log())
        tracks = [os.path.join(sdir, "track%03d.wav" % n) for n in (1, 2, 3)]
        self.assertEqual(args[args.index("-pad"):],
                         ["-pad", "-dao", "-text", "-useinfo", tracks[0], "pregap=0", tracks[1], "pregap=0", tracks[2]])
        info = read(os.path.join(sdir, "track002.inf")).decode("latin-1")
        self.assertIn("Tracktitle=\t'_mega Café'\n", info)
        self.assertIn("Tracklength=\t%d, %d\n" % (len(stored[1]) // FRAME, len(stored[1]) % FRAME // 4), info)

    def test_pauses_and_texts_chosen_by_the_client(self):
        c, sdir = self.client()
        self.upload_album(c)
        # Escaped characters are Latin-1, bytes sent as they are UTF-8; "-" is no text.
        for line, final in [("setTrackText 0 My%20Mix DJ", "OK "), ("setTrackText 2 Second%20Song %u00C9va", "OK "),
                            ("setTrackText 1 Caf\u00e9 -", "OK "),
                            ("setTrackText 3 - -", "OK "),
                            ("setTrackGap 3 0.5", "OK "), ("setTrackGap 4 1", "ERR no such track"),
                            ("setTrackText 4 x y", "ERR no such track"), ("setGap -1", "ERR missing or invalid argument"),
                            ("setGap 61", "ERR missing or invalid argument"), ("setGap two", "ERR missing or invalid argument")]:
            self.assertEqual(c.command(line).final, final, line)
        status = self.burn(c)
        lengths = [sectors(os.path.getsize(os.path.join(sdir, "track%03d.wav" % n)) - 44) for n in (1, 2, 3)]
        # Two seconds before the second track (the default), half a second before the third.
        second = lengths[0] + 150
        self.assertEqual(disc_tracks(status), [(0, lengths[0], 0), (second, lengths[1], 150),
                                               (second + lengths[1] + 38, lengths[2], 38)])
        self.assertEqual(cd_text(status), {"album": ("My Mix", "DJ"), 1: ("Café", ""),
                                           2: ("Second Song", "Éva")})

    def test_plain_tracks_without_tags_keep_track_at_once(self):
        c, sdir = self.client()
        data = read(self.flac_source)
        for _ in range(2):
            self.assertEqual(c.upload("putTrack wav %d" % len(data), data).final, "OK file stored")
        status = self.burn(c)
        length = sectors(len(wav_data(self.flac_source)))
        self.assertEqual(disc_tracks(status), [(0, length, 0), (length + 150, length, 150)])
        self.assertEqual(cd_text(status), {})
        args = last_recorder_args(self.server.log())
        self.assertEqual(args[args.index("-pad"):], ["-pad"] + [os.path.join(sdir, "track%03d.wav" % n) for n in (1, 2)])

    def test_the_client_shows_the_album_and_burns_it_gapless(self):
        r = run_client(["audio", self.flac, self.mp3, self.ogg, "--gapless", "--title", "Best Of", "--json"],
                       client_env(self.server.scratch.port))
        self.assertEqual(r.code, 0, r)
        shown = [(e["number"], e["title"], e["performer"], e["pause"]) for e in r.events() if e["event"] == "track"]
        self.assertEqual(shown, [(1, "Opening", "The Band", 0), (2, "Ωmega Café", "The Band", 0),
                                 (3, "Closing", "The Band", 0)])
        estimate = r.event("estimate")
        self.assertEqual((estimate["album"], estimate["performer"]), ("Best Of", "The Band"))
        tracks = disc_tracks(self.server.sim("status", 0))
        self.assertEqual([gap for _, _, gap in tracks], [0, 0, 0])
        # Exact for the FLAC track, whose samples the client counts; close for the others.
        self.assertEqual(tracks[0][1], [e for e in r.events() if e["event"] == "track"][0]["sectors"])
        self.assertEqual(estimate["sectors"], sum(e["sectors"] for e in r.events() if e["event"] == "track"))
        self.assertAlmostEqual(estimate["sectors"], sum(length for _, length, _ in tracks), delta=75)
        self.assertEqual(cd_text(self.server.sim("status", 0))["album"], ("Best Of", "The Band"))

    def test_normalised_tracks_share_one_loudness_unclipped(self):
        d = self.dir
        quiet = os.path.join(d, "quiet.wav")
        loud = os.path.join(d, "loud.wav")
        run("sox", "-n", "-r", "44100", "-c", "2", "-b", "16", quiet, "synth", "1", "sine", "440", "vol", "0.05")
        run("sox", "-n", "-r", "44100", "-c", "2", "-b", "16", loud, "synth", "1", "sine", "440", "vol", "0.9")
        # The same tone at one level, told by its ReplayGain tags to be 8 dB apart.
        tagged = []
        for name, gain in (("rg1.flac", "-3.00 dB"), ("rg2.flac", "+5.00 dB")):
            tagged.append(os.path.join(d, name))
            run("flac", "-s", "-f", "-o", tagged[-1], "-T", "REPLAYGAIN_TRACK_GAIN=" + gain, quiet)
        for files, kinds, difference in (((quiet, loud), ("wav", "wav"), 0.0), (tagged, ("flac", "flac"), 8.0)):
            self.server.sim("remove", 0)
            self.server.sim("insert", 0, "CD-R")
            c, sdir = self.client(kinds[0])
            for kind, path in zip(kinds, files):
                data = read(path)
                self.assertEqual(c.upload("putTrack %s %d" % (kind, len(data)), data).final, "OK file stored")
            self.burn(c, "setNormalise")
            disc = os.path.dirname(self.server.image(0))
            levels = []
            for number in (1, 2):
                samples = struct.unpack("<%dh" % (os.path.getsize(os.path.join(disc, "audio-%02d.cdda" % number)) // 2),
                                        read(os.path.join(disc, "audio-%02d.cdda" % number)))
                peak = max(abs(v) for v in samples)
                self.assertLess(peak, 32767, "clipped")
                rms = (sum(v * v for v in samples) / len(samples)) ** 0.5
                levels.append(20 * math.log10(rms / 32768))
            self.assertAlmostEqual(levels[1] - levels[0], difference, delta=0.2, msg=files)
            # The loudest track is brought up to just below full scale, not beyond.
            self.assertGreater(max(levels), -3.5)
            self.assertEqual(sorted(f for f in os.listdir(sdir) if "level" in f), [])

    def test_flac_files_of_the_server(self):
        c, sdir = self.client()
        size = os.path.getsize(self.flac)
        self.assertEqual(c.command("setProtocol 4").final, "OK ")
        r = c.command("stat music/one.flac")
        self.assertEqual((r.lines, r.final), (["HINT f %d FLAC 2" % size], "OK "))
        self.assertEqual(c.command("linkTrack music/one.flac flac").final, "OK track linked")
        self.assertEqual(c.command("closeSession").final, "OK ")
        self.assertEqual(read(os.path.join(sdir, "track001.wav"))[44:], wav_data(self.flac_source))

    def test_damaged_flac_ends_its_track_with_flacs_reason(self):
        c, sdir = self.client()
        data = bytearray(read(self.flac))
        for i in range(8192, len(data), 7):
            data[i] ^= 0x55
        reply = c.upload("putTrack flac %d" % len(data), bytes(data))
        # flac may notice while bytes are still due or only at the end of the stream,
        # which the server sees when the track is closed.
        if reply.final == "OK file stored":
            reply = c.upload("putTrack ogg %d" % os.path.getsize(self.ogg), read(self.ogg))
            self.assertRegex(reply.final, r"^ERR track 1: flac: ERROR")
        else:
            self.assertRegex(reply.final, r"^ERR flac: ERROR")
        self.assertEqual(c.command("noop").final, "OK ")
        self.assertFalse(os.path.exists(os.path.join(sdir, "track001.wav")))
        good = read(self.flac)
        self.assertEqual(c.upload("putTrack flac %d" % len(good), good).final, "OK file stored")
        self.assertEqual(c.command("closeSession").final, "OK ")
        self.assertEqual(read(os.path.join(sdir, "track001.wav"))[44:], wav_data(self.flac_source))
        self.assertTrue(self.server.info(os.path.basename(sdir)).endswith("tracks=1\n"))


if __name__ == "__main__":
    unittest.main()
