"""Unit tests of the command-line client `pyrelle` that need no daemon:
the encoding of names into argument words, the progress arithmetic, the
reading of the server's hints, the fits check and the configuration file."""
import argparse
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "client"))

import pyrelle  # noqa: E402
from pyrelle import cli, config, media, names, progress, protocol, tags  # noqa: E402
from pyrelle.burn import Follower, medium_words  # noqa: E402
from pyrelle.progress import about_time  # noqa: E402
from pyrelle.protocol import Greeting, Reply  # noqa: E402
from pyrelle.upload import Plan, PlanError, plan_tree  # noqa: E402


class NameEncodingTest(unittest.TestCase):
    def test_blank_percent_and_controls_are_escaped(self):
        self.assertEqual(names.encode_word("My File%.txt"), b"My%20File%25.txt")
        self.assertEqual(names.encode_word("a\tb\nc\rd\x7f"), b"a%09b%0Ac%0Dd%7F")
        self.assertEqual(names.encode_word("x\x01"), b"x%01")

    def test_printable_ascii_is_kept(self):
        text = "".join(chr(c) for c in range(33, 127) if c != 0x25)
        self.assertEqual(names.encode_word(text), text.encode())

    def test_utf8_bytes_are_sent_raw(self):
        # Raw bytes above 127 are kept by the server whatever its useUTF8.
        self.assertEqual(names.encode_word("é"), "é".encode("utf-8"))
        self.assertEqual(names.encode_word("日本/ä b"), "日本/ä".encode() + b"%20b")

    def test_undecodable_file_names_keep_their_bytes(self):
        raw = b"caf\xe9 \xff"
        self.assertEqual(names.encode_word(os.fsdecode(raw)), b"caf\xe9%20\xff")

    def test_empty_word_is_a_lone_percent(self):
        self.assertEqual(names.encode_word(""), b"%")
        self.assertEqual(names.decode_word(b"%"), b"")

    def test_round_trip_through_the_servers_decoding(self):
        for text in ["plain", "a b", "100%", "%41", "%u0041", "tab\there", "ünï cödé", " lead", "trail "]:
            data = text.encode("utf-8")
            word = names.encode_word(data)
            self.assertNotIn(b" ", word)
            self.assertEqual(names.decode_word(word), data, text)

    def test_decoding_follows_part_6_1(self):
        self.assertEqual(names.decode_word(b"My%20File"), b"My File")
        self.assertEqual(names.decode_word(b"a%00b"), b"a_b")
        self.assertEqual(names.decode_word(b"%zz1"), b"_z1")
        self.assertEqual(names.decode_word(b"end%"), b"end")
        self.assertEqual(names.decode_word(b"%u00E9"), b"\xe9")

    def test_reply_names_are_decoded(self):
        self.assertEqual(names.decode_reply_name("My%20Song.mp3"), "My Song.mp3")
        self.assertEqual(names.decode_reply_name("caf%C3%A9"), "café")
        self.assertEqual(names.decode_reply_name("%u65E5"), "日")
        self.assertEqual(names.decode_reply_name("100%25"), "100%")

    def test_command_lines_fit_the_servers_line_buffer(self):
        line = names.command_line("putFileStart", "dir/" + "x" * 900)
        self.assertEqual(line, b"putFileStart dir/" + b"x" * 900)
        with self.assertRaises(names.NameError_):
            names.command_line("putFileStart", " " * 400)    # 1200 bytes once escaped
        self.assertLessEqual(len(names.command_line("mkdir", "y" * 1000, "755", "0")), names.LINE_MAX)

    def test_plan_refuses_names_too_long_for_a_line(self):
        d = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(d))
        # 250 characters that become 750 bytes each, in two levels: too long.
        a = os.path.join(d, "%" * 200)
        os.makedirs(a)
        open(os.path.join(a, "%" * 200), "w").close()
        with self.assertRaises(PlanError) as cm:
            plan_tree([d])
        self.assertIn("too long", str(cm.exception))

    def test_plan_merges_trees_and_places_files_at_the_root(self):
        d = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(d))
        for rel in ["t1/a/x", "t2/a/y", "t1/top", "single"]:
            os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
            with open(os.path.join(d, rel), "w") as f:
                f.write(rel)
        os.makedirs(os.path.join(d, "t1", "empty"))
        os.symlink(os.path.join(d, "t1"), os.path.join(d, "t1", "a", "loop"))
        plan = plan_tree([os.path.join(d, "t1"), os.path.join(d, "t2"), os.path.join(d, "single")])
        self.assertEqual(sorted(e.dest for e in plan.files), [b"a/x", b"a/y", b"single", b"top"])
        self.assertEqual(sorted(e.dest for e in plan.dirs), [b"a", b"empty"])
        self.assertEqual(len(plan.skipped), 1)       # the link back into the tree
        with self.assertRaises(PlanError):
            plan_tree([os.path.join(d, "t1"), os.path.join(d, "t1")])


class ProgressArithmeticTest(unittest.TestCase):
    def test_percent(self):
        self.assertEqual(progress.percent(0, 700), 0)
        self.assertEqual(progress.percent(350, 700), 50)
        self.assertEqual(progress.percent(800, 700), 100)
        self.assertEqual(progress.percent(0, 0), 100)

    def test_copies(self):
        self.assertEqual(progress.overall_percent(0, 1, 40), 40)
        self.assertEqual(progress.overall_percent(0, 2, 50), 25)
        self.assertEqual(progress.overall_percent(1, 2, 50), 75)
        self.assertEqual(progress.overall_percent(1, 2, 100), 100)
        self.assertEqual(progress.overall_percent(5, 2, 10), 55)     # clamped to the last copy

    def test_hints(self):
        self.assertEqual(progress.parse_track_hint("Track 01: 120 of 600"), (120, 600))
        self.assertIsNone(progress.parse_track_hint("Track 01: lots of 600"))
        self.assertIsNone(progress.parse_track_hint("Track 01: 120 from 600"))
        self.assertEqual(progress.parse_percent_hint("percentDone 45.670000"), 45.67)
        self.assertEqual(progress.parse_percent_hint("percentDone 12"), 12)
        self.assertEqual(progress.parse_percent_hint("percentDone 130"), 100)
        self.assertIsNone(progress.parse_percent_hint("percentDone x"))
        self.assertEqual(progress.parse_capacity_hint("capacity 719698 719698 697198"), (719698, 719698, 697198))

    def test_rate_and_time_left(self):
        now = [100.0]
        r = progress.Rate(1000, clock=lambda: now[0])
        self.assertIsNone(r.eta(0))
        now[0] = 102.0
        self.assertEqual(r.rate(500), 250)
        self.assertEqual(r.eta(500), 2.0)
        self.assertEqual(r.eta(1000), 0)

    def test_steps_and_throttle(self):
        s = progress.Steps(10)
        seen = [p for p in (0, 3, 9, 10, 11, 25, 26, 100, 100) if s.passed(p)]
        self.assertEqual(seen, [0, 10, 25, 100])
        now = [0.0]
        t = progress.Throttle(1.0, clock=lambda: now[0])
        self.assertTrue(t.due())
        now[0] = 0.5
        self.assertFalse(t.due())
        self.assertTrue(t.due(final=True))
        now[0] = 1.6
        self.assertTrue(t.due())

    def test_sizes_times_bars(self):
        self.assertEqual(progress.human_size(999), "999 B")
        # Decimal units, as the sizes of media are given.
        self.assertEqual(progress.human_size(1500), "1.50 kB")
        self.assertEqual(progress.human_size(45 * 10 ** 6), "45.0 MB")
        self.assertEqual(progress.human_size(700 * 10 ** 6), "700 MB")
        self.assertEqual(progress.human_size(4700 * 10 ** 6), "4.70 GB")
        self.assertEqual(progress.human_time(75), "1:15")
        self.assertEqual(progress.human_time(3725), "1:02:05")
        self.assertEqual(progress.human_time(None), "--:--")
        self.assertEqual(progress.bar(50, 10), "#####-----")
        self.assertEqual(progress.bar(100, 4), "####")
        self.assertEqual(progress.bar(-5, 4), "----")

    def test_plain_lines_every_ten_percent(self):
        out = io.StringIO()
        r = progress.PlainReporter(out, io.StringIO())
        for done in range(0, 1001, 25):
            r.emit("upload", done=done, total=1000, percent=done / 10)
        lines = out.getvalue().splitlines()
        self.assertEqual(len(lines), 11)
        self.assertTrue(lines[-1].startswith("upload: 100%"))

    def test_upload_of_many_files_is_thinned_to_what_is_shown(self):
        # One report per file of a 20,000-file tree: a few hundred events,
        # still every ten percent in plain lines, and the last at all bytes.
        class Counting(progress.PlainReporter):
            def on_upload(self, done, **fields):
                self.seen.append(done)
                progress.PlainReporter.on_upload(self, done=done, **fields)
        r = Counting(io.StringIO(), io.StringIO())
        r.seen = []
        total = 20000
        cli.upload_with_progress(r, total, total, lambda report: [report(done) for done in range(1, total + 1)])
        self.assertLessEqual(len(r.seen), 250)
        self.assertEqual(r.seen[-1], total)
        self.assertEqual(r.seen, sorted(r.seen))
        lines = [l for l in r.out.getvalue().splitlines() if l.startswith("upload:")]
        self.assertEqual([int(l.split()[1].rstrip("%")) for l in lines], list(range(0, 101, 10)))

    def test_write_bar_never_shows_more_written_than_to_write(self):
        class Terminal(io.StringIO):
            def isatty(self):
                return True
        for reporter in (progress.TerminalReporter(Terminal(), io.StringIO(), use_tqdm=False),
                         progress.PlainReporter(io.StringIO(), io.StringIO())):
            # The recorder's MiB (its last line counted twice), shown in MB.
            for done, pct in ((0, 0), (50, 50), (200, 100)):
                reporter.emit("write", percent=pct, done_mb=done, total_mb=100)
            reporter.close()
            text = reporter.out.getvalue()
            self.assertIn("105 of 105 MB", text)
            self.assertNotIn("200 of", text)
            if isinstance(reporter, progress.TerminalReporter):
                self.assertRegex(text, r"105 of 105 MB, [\d.]+ MB/s")

    def test_json_events(self):
        out = io.StringIO()
        r = progress.JsonReporter(out, io.StringIO())
        r.emit("queue", rank=2, text="rank 2 in the queue")
        r.emit("upload", done=10, total=10, percent=100)
        r.emit("upload", done=10, total=10, percent=100)     # the same again: dropped
        events = [json.loads(l) for l in out.getvalue().splitlines()]
        self.assertEqual([e["event"] for e in events], ["queue", "upload"])
        self.assertEqual(events[0]["rank"], 2)


class FollowerTest(unittest.TestCase):
    """The burn's reply lines as the user sees them."""

    def follow(self, lines, **kw):
        class Conn:
            pass
        events = []

        class R:
            def emit(self, event, **fields):
                events.append(dict(fields, event=event))
        f = Follower(Conn(), R(), **kw)
        for line in lines:
            tag, _, text = line.partition(" ")
            f.handle(tag, text)
        return f, events

    def test_rank_insert_and_refused_discs_in_words(self):
        f, ev = self.follow(["HINT rank 2", "HINT rank 1", "INFO Please insert a CD-R(W)!", "HINT writer reserved",
                             "901 DVD-R", "901 DVD+RW expected, DVD-R found -> eject",
                             "903 somebody", "905 invalid user ID \"somebody\" -> eject",
                             "902 medium is blank -> eject", "HINT CD detected"], medium="CD-RW")
        texts = [e["text"] for e in ev]
        self.assertIn("rank 2 in the queue (2 connections ahead)", texts)
        self.assertIn("rank 1 in the queue (one connection ahead)", texts)
        self.assertIn("Please insert a CD-R(W)!", texts)
        self.assertIn("the drive holds a DVD-R, but a DVD+RW was asked for — ejected", texts)
        self.assertIn("the drive holds a DVD-R with another key — ejected", texts)
        self.assertEqual(medium_words(905, 'invalid user ID "k" -> eject', {"medium": "CD-RW"}),
                         "the drive holds a CD-RW with another key — ejected")
        self.assertIn("disc accepted", texts)

    def test_a_dvd_format_is_not_shown_as_the_write(self):
        # A blank DVD+RW: dvd+rw-format's percentages, then growisofs's own.
        lines = ["HINT writer reserved", "HINT CD detected", "HINT dvd-format started", "HINT percentDone 40.0",
                 "HINT percentDone 100.0", "HINT growisofs started", "HINT percentDone 55.5", "HINT fixating"]
        _, ev = self.follow(lines, medium="DVD+RW")
        shown = [(e["event"], e.get("step", e.get("percent"))) for e in ev
                 if e["event"] in ("step", "format", "write", "blank")]
        self.assertEqual(shown, [("step", "formatting"), ("format", 40.0), ("format", 100.0), ("step", "writing"),
                                 ("write", 0), ("write", 55.5), ("write", 100), ("step", "fixating")])
        # Blanking a DVD+RW is its format: one step.
        _, ev = self.follow(["HINT cdrecord started", "HINT dvd-format started", "HINT percentDone 30.0"],
                            kind="blank", medium="DVD+RW")
        self.assertEqual([(e["event"], e.get("step", e.get("percent"))) for e in ev],
                         [("step", "blanking"), ("blank", 30.0)])
        out = io.StringIO()
        r = progress.PlainReporter(out, io.StringIO())
        for pct in (0, 50, 100):
            r.emit("format", percent=pct)
        self.assertEqual(out.getvalue(), "format:   0%\nformat:  50%\nformat: 100%\n")

    def test_room_on_the_disc_in_the_same_megabytes_as_its_size(self):
        # An empty 80-minute CD-R: 737 MB, the room a first session leaves given in KiB by the recorder.
        _, ev = self.follow(["HINT capacity 719698 0 697198"])
        self.assertEqual([(e["event"], e["usable_kb"], e["text"]) for e in ev],
                         [("capacity", 697198, "the disc has room for 713 MB")])

    def test_predicted_start_while_waiting(self):
        _, ev = self.follow(["HINT rank 2", "HINT startsIn 250", "HINT startsIn 40", "HINT startsIn x",
                             "HINT startsIn 5400"])
        self.assertEqual([(e["event"], e.get("seconds"), e["text"]) for e in ev if e["event"] != "queue"],
                         [("start", 250, "starts in about 4 min"), ("start", 40, "starts in about 40 s"),
                          ("message", None, "startsIn x"), ("start", 5400, "starts in about 2 h")])
        for seconds, text in ((0, "0 s"), (59.4, "59 s"), (60, "1 min"), (89, "1 min"), (90, "2 min"),
                              (5399, "90 min"), (5400, "2 h"), (9000, "3 h")):
            self.assertEqual(about_time(seconds), text, seconds)

    def test_write_progress_and_phases(self):
        f, ev = self.follow(["HINT making image", "HINT percentDone 50.0", "HINT image ready",
                             "HINT cdrecord started", "HINT Track 01: 35 of 70", "HINT fixating",
                             "HINT verifying", "HINT percentDone 20"], copies=2)
        kinds = [(e["event"], e.get("percent")) for e in ev if e["event"] in ("image", "write", "verify")]
        self.assertEqual(kinds, [("image", 50.0), ("write", 0), ("write", 50.0), ("write", 100),
                                 ("verify", 0), ("verify", 20.0)])
        half = [e for e in ev if e["event"] == "write" and e.get("done_mb") == 35][0]
        self.assertEqual(half["overall"], 25.0)       # copy 1 of 2, half written
        self.assertEqual(f.phase, "verify")
        # The wait for the second disc says which disc it waits for.
        for line in ("INFO The writer No. 1 (X) was reserved for 3 minutes.", "HINT writer reserved"):
            f.handle(*line.split(" ", 1))
        self.assertEqual([e["text"] for e in ev[-2:]], ["The writer No. 1 (X) was reserved for 3 minutes.",
                                                      "insert disc 2 of 2"])

    def test_exit_codes_of_the_final_line(self):
        f, _ = self.follow(["HINT rank 1"])
        self.assertEqual(f.finish("ERR No 8x DVD+R writer available!", None)[0], 3)
        f, _ = self.follow(["HINT cdrecord started"])
        self.assertEqual(f.finish("ERR write error", None)[0], 4)
        f, _ = self.follow(["HINT cdrecord started", "HINT verifying"])
        self.assertEqual(f.finish("ERR 2 verify errors", None)[0], 4)
        f, _ = self.follow([])
        self.assertEqual(f.finish("OK cdrecord success", None)[0], 0)
        self.assertEqual(f.finish("OK burning offline", None)[0], 0)
        self.assertEqual(f.finish(None, None)[0], 1)


class GreetingTest(unittest.TestCase):
    def test_hints(self):
        g = Greeting(Reply(["INFO Pyrelle Pro 2.6.3", "HINT anonymousUse", "HINT defaultSpeed 4", "HINT maxSpeed 8",
                            "HINT mp3", "HINT DVD-R DVD-RW DVD+R DVD+RW DVD+R", "INFO Welcome."], "OK connected"))
        self.assertEqual(g.version, "Pyrelle Pro 2.6.3")
        self.assertEqual(g.numbers, {"defaultSpeed": 4, "maxSpeed": 8})
        self.assertEqual(g.features, {"anonymousUse", "mp3"})
        self.assertEqual(g.dvd_media, [["DVD-R", "DVD-RW", "DVD+R", "DVD+RW"], ["DVD+R"]])
        self.assertEqual(g.info, ["Welcome."])
        self.assertTrue(g.ok)
        # Writers of double-layer DVDs and Blu-ray discs, one writing Blu-ray discs only.
        g = Greeting(Reply(["HINT DVD-R DVD+R DVD-R-DL DVD+R-DL BD-R BD-RE DVD+R BD-R BD-RE"], "OK connected"))
        self.assertEqual(g.dvd_media, [["DVD-R", "DVD+R", "DVD-R-DL", "DVD+R-DL", "BD-R", "BD-RE"], ["DVD+R", "BD-R", "BD-RE"]])
        g = Greeting(Reply(["HINT BD-R BD-RE"], "OK connected"))
        self.assertEqual(g.supported_media(), {"CD-R", "CD-RW", "BD-R", "BD-RE"})


class UploaderRepliesTest(unittest.TestCase):
    """The uploader counts off the replies between its sends: against a
    scripted peer on loopback that answers each command line as it reads
    it, every reply written in two pieces split inside a line."""

    def peer(self, replies, close_after=None):
        import socket
        import threading
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        client = socket.create_connection(listener.getsockname())
        server, _ = listener.accept()
        server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)   # as the daemon does
        listener.close()
        self.addCleanup(client.close)
        self.addCleanup(server.close)
        got = []

        def serve():
            f = server.makefile("rb")
            answers = iter(replies)
            while True:
                line = f.readline()
                if not line:
                    return
                if line.startswith(b"noop"):
                    server.sendall(b"OK later\n")
                    continue
                got.append(line)
                reply = next(answers)
                if close_after is not None and len(got) > close_after:
                    server.shutdown(socket.SHUT_RDWR)
                    return
                server.sendall(reply[:len(reply) // 2])
                server.sendall(reply[len(reply) // 2:])
        threading.Thread(target=serve, daemon=True).start()
        return protocol.LineSocket(client), got

    def test_informational_lines_an_error_and_what_follows_the_upload(self):
        from pyrelle.upload import Uploader, UploadError
        replies = [b"INFO made\nHINT note\nOK \n", b"OK\n", b"ERR session to big\n", b"ERR\n"]
        conn, got = self.peer(replies)
        with self.assertRaises(UploadError) as raised:
            with Uploader(conn, window=2) as up:
                for i in range(len(replies)):
                    up.command(b"mkdir d%d 755 0" % i)
        self.assertEqual(raised.exception.text, "session to big")
        self.assertEqual(raised.exception.command, b"mkdir d2 755 0")
        # Every reply of the upload is read, none beyond it: the next command's is its own.
        conn.send_line("noop")
        self.assertEqual(conn.read_reply().final, "OK later")
        self.assertIn(len(got), (3, 4))       # the last one sent or not, as the error came

    def test_a_window_of_one_and_a_peer_that_goes_away(self):
        from pyrelle.upload import Uploader, UploadError
        conn, got = self.peer([b"OK \n"] * 50)
        with Uploader(conn, window=1) as up:
            for i in range(50):
                self.assertTrue(up.command(b"mkdir d%d 755 0" % i))
        self.assertEqual(len(got), 50)
        conn, got = self.peer([b"OK \n"] * 10, close_after=3)
        with self.assertRaises(UploadError) as raised:
            with Uploader(conn, window=4) as up:
                for i in range(10):
                    if not up.command(b"mkdir d%d 755 0" % i):
                        break
        self.assertIn(raised.exception.text, ("the server closed the connection",
                                              "[Errno 104] Connection reset by peer"))


class FakeServer:
    """A stand-in on loopback for the way in: `pyrl` says whether it takes
    PYRL (greets at once) or answers it as a web request; a silent peer is
    greeted after `silence` seconds; `mute` answers PYRL with nothing."""

    def __init__(self, pyrl, silence=0.5, mute=False):
        import socket
        import threading
        self.pyrl, self.silence, self.mute = pyrl, silence, mute
        self.lines = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        import select
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            ready, _, _ = select.select([conn], [], [], self.silence)
            if ready:
                first = conn.recv(5)
                if self.mute:
                    conn.recv(100)
                    conn.close()
                    continue
                if not (self.pyrl and first.startswith(b"PYRL")):
                    conn.sendall(b"HTTP/1.0 501 Not Implemented\r\n\r\n")
                    conn.close()
                    continue
                rest = first[4:]
            else:
                rest = b""
            conn.sendall(b"INFO Pyrelle Pro 2.6.3\nHINT verify\nOK connected\n")
            data = rest
            while b"\n" not in data:
                chunk = conn.recv(100)
                if not chunk:
                    break
                data += chunk
            self.lines.append(data.split(b"\n")[0])
            conn.sendall(b"OK \n")
            conn.close()

    def close(self):
        self.sock.close()


class WayInTest(unittest.TestCase):
    """PYRL when the server takes it, the silent wait when it does not."""

    def connect(self, server, method="auto"):
        self.addCleanup(server.close)
        c = protocol.Connection("127.0.0.1", server.port, method=method, timeout=5)
        self.addCleanup(c.close)
        self.assertEqual(c.command("noop").final, "OK ")
        return c

    def test_pyrl_taken(self):
        server = FakeServer(pyrl=True, silence=30)
        c = self.connect(server)
        self.assertEqual((c.method, c.fallback_reason), ("PYRL", None))
        self.assertTrue(c.greeting.ok)
        self.assertEqual(c.greeting.features, {"verify"})
        # The blank after the word is white space in front of the first command.
        self.assertEqual(server.lines[0].split(), [b"noop"])

    def test_fallback_to_the_silent_wait(self):
        c = self.connect(FakeServer(pyrl=False))
        self.assertEqual(c.method, "wait")
        self.assertIn("501 Not Implemented", c.fallback_reason)
        self.assertEqual(self.connect(FakeServer(pyrl=True), method="wait").method, "wait")
        old = protocol.PYRL_WAIT
        protocol.PYRL_WAIT = 0.5
        try:
            c = self.connect(FakeServer(pyrl=True, mute=True))
        finally:
            protocol.PYRL_WAIT = old
        self.assertEqual(c.method, "wait")
        self.assertIn("no greeting", c.fallback_reason)
        server = FakeServer(pyrl=False)
        self.addCleanup(server.close)
        with self.assertRaises(protocol.ConnectError):
            protocol.Connection("127.0.0.1", server.port, method="pyrl", timeout=5)


class FitsTest(unittest.TestCase):
    def test_messages(self):
        self.assertIsNone(media.fits_message(359849, "CD-R"))
        msg = media.fits_message(812 * 512, "CD-R")          # 812 MiB
        self.assertEqual(msg, "the tree needs 852 MB; a CD-R holds 737 MB; use --medium DVD+R")
        self.assertEqual([media.label(m) for m in ("CD-R", "DVD+R", "DVD-R")], ["737 MB", "4700 MB", "4707 MB"])
        # Larger trees go to the double-layer DVDs, then to a BD-R; beyond it nothing holds them.
        for blocks, medium, advice in [(3000000, "DVD+R", "use --medium DVD+R-DL"),
                                       (4173000, "DVD-R-DL", "use --medium DVD+R-DL"),
                                       (4200000, "DVD+R", "use --medium BD-R"),
                                       (12000000, "BD-RE", "use --medium BD-R"),
                                       (12300000, "BD-R", "a BD-R holds 25025 MB; no medium holds more"),
                                       (12300000, "DVD+R", "no medium holds it, not even a BD-R (25025 MB)")]:
            self.assertTrue(media.fits_message(blocks, medium).endswith(advice), (blocks, medium))
        self.assertIsNone(media.fits_message(12219392, "BD-R"))
        self.assertEqual([media.label(m) for m in ("DVD+R-DL", "DVD-R-DL", "BD-R", "BD-RE")],
                         ["8548 MB", "8544 MB", "25025 MB", "24220 MB"])
        self.assertIsNone(media.audio_disc_message([79 * 4500], [0], None))
        self.assertIn("a CD holds 79:57.98", media.audio_disc_message([81 * 4500], [0], "CD-R"))
        self.assertIn("not on DVD+R", media.audio_disc_message([4500], [0], "DVD+R"))

    def test_a_spare_area_takes_room_on_a_blu_ray_disc_only(self):
        cases = [
            # blocks, medium, spare area, the message's end (None: it fits)
            (12219392, "BD-R", "none", None),
            (12219392, "BD-RE", "none", None),
            (11826177, "BD-RE", None, "use --medium BD-R"),   # a BD-RE's default spare area
            (6000000, "BD-R", None, None),
            (6000000, "BD-R", "max", "holds 11872 MB with the spare area max; a smaller --spare-area leaves room for it"),
            (12100000, "BD-R", "min", "holds 24757 MB with the spare area min; a smaller --spare-area leaves room for it"),
            (12300000, "BD-R", "min", "with the spare area min; no medium holds more"),
            (2295105, "DVD+R", "max", "use --medium DVD-R"),  # no spare area on a DVD
        ]
        for blocks, medium, spare, end in cases:
            with self.subTest(blocks=blocks, medium=medium, spare=spare):
                message = media.fits_message(blocks, medium, spare=spare)
                if end is None:
                    self.assertIsNone(message)
                else:
                    self.assertTrue(message and message.endswith(end), message)
        self.assertEqual(media.label("BD-R", "default"), "24220 MB")

    def test_estimate_is_close_to_the_blocks_of_the_files(self):
        files = {b"f%d" % i: 5000 for i in range(100)}       # 3 blocks each
        blocks = media.estimate_tree(files, [], joliet=False, rock_ridge=False)
        self.assertGreaterEqual(blocks, 300)
        self.assertLess(blocks, 340)


class LargeFileSizeTest(unittest.TestCase):
    """A tree with a file over 4 GiB - 1 is measured by xorrisofs, as the
    server builds it; genisoimage would refuse it. The files are sparse."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pyrelle-large-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def sparse(self, name, size):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    @unittest.skipUnless(shutil.which("xorrisofs") and media.mkisofs_program(), "needs xorrisofs and genisoimage")
    def test_large_file_measured_by_xorrisofs_and_too_large_trees_refused(self):
        big = self.sparse("big.bin", 4200 << 20)
        self.assertFalse(media.needs_large_files([media.LARGEST_SINGLE_EXTENT]))
        self.assertTrue(media.needs_large_files([1, media.LARGEST_SINGLE_EXTENT + 1]))
        blocks, why = media.mkisofs_size([(b"big.bin", big)], True, True, hfs=True, large_files=True)
        self.assertIsNone(why)
        self.assertGreater(blocks, (4200 << 20) // media.BLOCK)
        self.assertIsNone(media.fits_message(blocks, "DVD+R"))
        # genisoimage cannot hold the file at all.
        blocks_genisoimage, why = media.mkisofs_size([(b"big.bin", big)], True, True)
        self.assertIsNone(blocks_genisoimage)
        self.assertIn("-allow-limited-size was not specified", why)

        second = self.sparse("second.bin", 4200 << 20)
        blocks, why = media.mkisofs_size([(b"big.bin", big), (b"second.bin", second)], True, True, large_files=True)
        self.assertIsNone(why)
        self.assertIn("use --medium BD-R", media.fits_message(blocks, "DVD+R"))


class ConfigTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.path = os.path.join(self.dir, "config")

    def tearDown(self):
        __import__("shutil").rmtree(self.dir)

    def write(self, text, mode):
        with open(self.path, "w") as f:
            f.write(text)
        os.chmod(self.path, mode)

    def test_precedence(self):
        self.write("server = filehost:1234\nuser = fileuser\npassword = filepw\n", 0o600)
        s = config.resolve(config_path=self.path, env={})
        self.assertEqual((s.host, s.port, s.user, s.password), ("filehost", 1234, "fileuser", "filepw"))
        s = config.resolve(config_path=self.path, env={"PYRELLE_SERVER": "envhost", "PYRELLE_PASSWORD": "envpw"})
        self.assertEqual((s.host, s.port, s.password), ("envhost", 12411, "envpw"))
        s = config.resolve(server="cli:99", config_path=self.path, env={"PYRELLE_SERVER": "envhost"})
        self.assertEqual((s.host, s.port), ("cli", 99))
        # The file's password belongs to the file's user.
        s = config.resolve(user="other", config_path=self.path, env={})
        self.assertIsNone(s.password)

    def test_no_user_means_anonymous(self):
        s = config.resolve(env={"XDG_CONFIG_HOME": self.dir})
        self.assertTrue(s.anonymous)
        self.assertEqual((s.host, s.port), ("127.0.0.1", 12411))

    def test_a_password_needs_mode_0600(self):
        self.write("user = u\npassword = secret\n", 0o644)
        with self.assertRaises(config.ConfigError) as cm:
            config.resolve(config_path=self.path, env={})
        self.assertIn("chmod 600", str(cm.exception))
        self.write("user = u\n", 0o644)                       # no password: any mode
        self.assertEqual(config.resolve(config_path=self.path, env={}).user, "u")

    def test_bad_lines(self):
        self.write("sever = x\n", 0o600)
        with self.assertRaises(config.ConfigError):
            config.resolve(config_path=self.path, env={})
        with self.assertRaises(config.ConfigError):
            config.split_server("host:notaport")
        self.assertEqual(config.split_server("[::1]:5"), ("::1", 5))


class ReleaseTest(unittest.TestCase):
    def test_one_version_for_server_client_and_man_page(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            cmake = f.read()
        version = re.search(r"project\(Pyrelle VERSION ([0-9.]+)", cmake).group(1)
        date = re.search(r"set\(PYRELLE_RELEASE_DATE ([0-9-]+)\)", cmake).group(1)
        self.assertEqual(pyrelle.__version__, version)
        with open(os.path.join(SOURCE, "client", "pyrelle.1")) as f:
            self.assertEqual(f.readline(), '.TH PYRELLE 1 "%s" "pyrelle %s" "User Commands"\n' % (date, version))

    def complete(self, line):
        """What the bash completion offers for the last word of line, with
        bash-completion's two helpers stubbed (its package need not be
        installed): _filedir offers the word FILES."""
        script = os.path.join(SOURCE, "client", "completion", "pyrelle")
        words = line.split(" ")
        prog = ('_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; '
                'words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }\n'
                '_filedir() { COMPREPLY=(FILES); }\n'
                'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _pyrelle; '
                'printf "%s\\n" "${COMPREPLY[@]}"')
        r = subprocess.run(["bash", "-c", prog, "bash", script] + words, capture_output=True, text=True)
        self.assertEqual(r.stderr, "")
        return set(r.stdout.split())

    def test_the_bash_completion_offers_what_the_parser_takes(self):
        parser = cli.build_parser()
        commands = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction)).choices
        self.assertEqual(self.complete("pyrelle "), set(commands) | {"--version", "--help", "-h"})
        self.assertEqual(self.complete("pyrelle b"), {"burn", "blank"})
        for name, sub in commands.items():
            if name == "account":
                self.assertEqual(self.complete("pyrelle account "), {"new"})
                sub = next(a for a in sub._actions if isinstance(a, argparse._SubParsersAction)).choices["new"]
                name = "account new"
            taken = {o for a in sub._actions if a.help != argparse.SUPPRESS for o in a.option_strings}
            self.assertEqual(self.complete("pyrelle %s -" % name), taken, name)
        self.assertEqual(self.complete("pyrelle burn --medium DVD+"), {"DVD+R", "DVD+RW", "DVD+R-DL"})
        self.assertEqual(self.complete("pyrelle burn --medium BD"), {"BD-R", "BD-RE"})
        self.assertEqual(self.complete("pyrelle image --spare-area m"), {"min", "max"})
        self.assertEqual(self.complete("pyrelle blank "), {"fast", "all"})
        self.assertEqual(self.complete("pyrelle --json burn "), {"FILES"})
        self.assertEqual(self.complete("pyrelle burn --server "), set())



def flac_header(path, samples, rate=44100, comments=()):
    """A FLAC file's start as flac writes it: STREAMINFO (and a Vorbis comment
    block); the client reads no further."""
    info = bytearray(34)
    info[0:2] = (4096).to_bytes(2, "big")
    info[2:4] = (4096).to_bytes(2, "big")
    info[10:18] = (rate << 44 | 1 << 41 | 15 << 36 | samples).to_bytes(8, "big")
    blocks = [(0, bytes(info))]
    if comments:
        body = b"\x05\0\0\0tests" + len(comments).to_bytes(4, "little")
        for c in comments:
            body += len(c.encode()).to_bytes(4, "little") + c.encode()
        blocks.append((4, body))
    data = b"fLaC"
    for i, (kind, body) in enumerate(blocks):
        data += bytes([kind | (0x80 if i == len(blocks) - 1 else 0)]) + len(body).to_bytes(3, "big") + body
    with open(path, "wb") as f:
        f.write(data)
    return path


class SpareAreaOptionTest(unittest.TestCase):
    """--spare-area goes to the server as setSpareArea, and only for a Blu-ray disc."""

    class Recorder:
        def __init__(self):
            self.lines = []
            self.settings = argparse.Namespace(medium=None, speed=None)

        def simple(self, line, refused=None, what=None, on_line=None):
            self.lines.append(line.decode() if isinstance(line, bytes) else line)

    def sent(self, argv):
        args = cli.build_parser().parse_args(argv)
        client = self.Recorder()
        cli.burn_options(client, args, "image" if argv[0] == "image" else "data")
        return client.lines

    def test_sent_after_the_medium_for_a_blu_ray_disc_only(self):
        cases = [
            (["image", "x.iso", "--medium", "BD-R", "--spare-area", "max"], "setSpareArea max"),
            (["burn", "d", "--medium", "BD-RE", "--spare-area", "none"], "setSpareArea none"),
            (["burn", "d", "--medium", "BD-R"], None),
        ]
        for argv, expected in cases:
            with self.subTest(argv=argv):
                lines = self.sent(argv)
                spare = [l for l in lines if l.startswith("setSpareArea")]
                self.assertEqual(spare, [expected] if expected else [])
                if expected:
                    self.assertGreater(lines.index(expected), lines.index("setMedium " + argv[argv.index("--medium") + 1]))

    def test_refused_without_a_blu_ray_disc_and_by_commands_without_one(self):
        for argv in (["burn", "d", "--medium", "DVD+R", "--spare-area", "min"],
                     ["image", "x.iso", "--spare-area", "min"],
                     ["burn", "d", "--medium", "BD-R", "--spare-area", "huge"],
                     ["audio", "a.wav", "--spare-area", "min"],
                     ["copy", "--medium", "BD-R", "--spare-area", "min"]):
            with self.subTest(argv=argv):
                with self.assertRaises(cli.Usage):
                    self.sent(argv)


class AudioDiscTest(unittest.TestCase):
    """The audio fits check in sectors: the tracks padded to whole sectors and
    the pause before each track but the first, against an 80-minute CD."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(self.dir))

    def flac(self, name, samples, rate=44100, comments=()):
        return flac_header(os.path.join(self.dir, name), samples, rate, comments)

    def test_sectors_of_flac_and_wav_are_exact(self):
        cases = [(588, 44100, 1), (589, 44100, 2), (44100 * 60, 44100, 4500), (48000, 48000, 75),
                 (48001, 48000, 76), (0, 44100, 0)]
        for samples, rate, sectors in cases:
            path = self.flac("t.flac", samples, rate)
            self.assertEqual(media.audio_type(path), "flac")
            self.assertEqual(media.audio_sectors(path, "flac"), sectors, (samples, rate))
        wav = os.path.join(self.dir, "t.wav")
        with open(wav, "wb") as f:
            f.write(b"RIFF" + (36 + 2352 * 3 + 4).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
                    + bytes.fromhex("01000200 44ac0000 10b10200 04001000") + b"data"
                    + (2352 * 3 + 4).to_bytes(4, "little") + bytes(2352 * 3 + 4))
        self.assertEqual(media.audio_sectors(wav, "wav"), 4)

    def test_the_80_minute_edge_with_and_without_pauses(self):
        edge = media.AUDIO_SECTORS
        # Two tracks that fill the disc exactly with the default pause; one
        # sector more does not fit with it, but fits without pauses.
        first = edge // 2
        cases = [((first, edge - 150 - first), 150, None),
                 ((first, edge - 150 - first + 1), 150, "the tracks play 79:58.00 with their pauses; "
                                                        "a CD holds 79:57.98"),
                 ((first, edge - 150 - first + 1), 0, None),
                 ((first, edge - first), 0, None),
                 ((first, edge - first + 1), 0, "the tracks play 79:58.00; a CD holds 79:57.98")]
        for sectors, pause, message in cases:
            paths = [self.flac("%d.flac" % i, n * 588) for i, n in enumerate(sectors)]
            measured = [media.audio_sectors(p, "flac") for p in paths]
            self.assertEqual(tuple(measured), sectors)
            self.assertEqual(media.audio_disc_message(measured, [0, pause], "CD-R"), message, (sectors, pause))

    def test_the_client_refuses_an_album_that_does_not_fit(self):
        from client_support import client_env, run
        edge = media.AUDIO_SECTORS
        a = self.flac("a.flac", (edge // 2) * 588, comments=("TITLE=Side A", "ARTIST=Us"))
        b = self.flac("b.flac", (edge - edge // 2 - 100) * 588)
        # Nothing listens on port 1: a burn that passes the check fails to connect.
        env = client_env(1)
        refused = run(["audio", a, b], env)
        self.assertEqual(refused.code, 2, refused)           # a usage error, as every fits check
        self.assertIn("the tracks play 79:58.65 with their pauses; a CD holds 79:57.98", refused.stderr)
        self.assertIn(" 1. Side A / Us  39:58.98", refused.stdout)
        for more in (["--gapless"], ["--gap", "0.5"]):
            passed = run(["audio", a, b] + more, env)
            self.assertEqual(passed.code, 1, (more, passed))     # cannot connect

    def test_tags_as_the_server_reads_them(self):
        path = self.flac("t.flac", 588, comments=("title=Song", "ARTIST=One", "ARTIST=Two", "ALBUM=Disc",
                                                  "ALBUM ARTIST=Band"))
        self.assertEqual(tags.read_tags(path), {"title": "Song", "performer": "One", "album": "Disc",
                                                "album_performer": "Band"})
        self.assertEqual(tags.album_text([{"performer": "X"}, {"performer": "X", "album": "A"}]), ("A", "X"))
        self.assertEqual(tags.album_text([{"performer": "X"}, {"performer": "Y"}]), ("", ""))


if __name__ == "__main__":
    unittest.main()
