"""Sessions seen by a client: anonymous, named and temporary sessions and
their life after the connection, the counts a session reports, the wait for
a free session slot with its "rank" hints and its cancellation, and uploads
refused before any byte is stored (the stream staying in step).
"""
import os
import re
import time
import unittest

from pyrelle_harness import SharedServer
from session_support import Server


def session_ids(server, pattern):
    return sorted(n for n in os.listdir(server.spool) if re.fullmatch(pattern, n))


class SessionsTest(SharedServer, unittest.TestCase):
    CLIENTS = 8

    @classmethod
    def setUpClass(cls):
        cls.server = Server(maxOpenSessions=6)
        cls.pool = cls.server.clients(cls.CLIENTS)

    def client(self):
        c = self.pooled()
        return c

    def upload(self, c, name, data):
        r = c.upload("putFile %s %d 644 1000000000" % (name, len(data)), data)
        self.assertEqual(r.final, "OK file stored")

    def test_anonymous_session_is_named_after_the_connection_and_ends_with_it(self):
        c = self.client()
        self.assertEqual(c.command("system Linux").final, "OK ")
        self.assertEqual(c.command("user 1000 joe").final, "OK ")
        self.assertEqual(c.command("newSession photos").final, "OK ")
        ids = session_ids(self.server, r":Linux_1000_joe-\d{4}")
        self.assertEqual(len(ids), 1, os.listdir(self.server.spool))
        self.upload(c, "a.txt", b"hello")
        # Any name an anonymous client gives leads to the same session.
        r = c.command("openSession holiday")
        self.assertEqual((r.lines, r.final), (["HINT files 1", "HINT tracks 1"], "OK "))
        self.assertEqual(session_ids(self.server, r":Linux_1000_joe-.*"), ids)
        path = self.server.session_dir(ids[0])
        self.assertTrue(os.path.isfile(os.path.join(path, "track001", "a.txt")))
        self.assertEqual(c.command("quit").final, "OK ")
        self.assertTrue(self.server.wait_gone(path), os.listdir(self.server.spool))

    def test_named_and_temporary_sessions_of_a_logged_in_user(self):
        c, other = self.client(), self.client()
        self.server.login(c, "alice")
        self.server.login(other, "alice")
        self.assertEqual(c.command("newSession").final, "OK ")
        temporary = session_ids(self.server, r"alice-\d{4}")
        self.assertEqual(len(temporary), 1)
        self.upload(c, "scratch.txt", b"x")

        # A named session replaces the temporary one, which leaves the spool.
        self.assertEqual(c.command("newSession holiday").final, "OK ")
        self.assertFalse(os.path.exists(self.server.session_dir(temporary[0])))
        self.upload(c, "dir/x.txt", b"0123456789")
        self.assertEqual(c.command("closeSession").final, "OK ")
        self.assertEqual(self.server.info("alice-holiday"), "sizeInKBytes=1\nfiles=1\ntracks=1\n")

        r = c.command("openSession holiday")
        self.assertEqual((r.lines, r.final), (["HINT files 1", "HINT tracks 1"], "OK "))
        self.assertEqual(other.command("openSession holiday").final, "ERR The session ID is already active.")
        self.assertEqual(c.command("quit").final, "OK ")

        # The named session outlives the connection.
        def listed():
            r = other.command("listSessions")
            return r.final == "OK " and "HINT holiday" in r.lines and r
        self.assertTrue(listed())
        cases = [("getSessionInfo holiday", ["HINT files 1", "HINT tracks 1"], "OK "),
                 ("getSessionInfo nosuch", ["HINT files 0", "HINT tracks 0"], "OK "),
                 ("GetSessionInfo", [], "ERR in command GetSessionInfo"),
                 ("getSessionInfo a b", [], "ERR in command getSessionInfo")]
        for line, lines, final in cases:
            r = other.command(line)
            self.assertEqual((r.lines, r.final), (lines, final), line)
        self.assertTrue(os.path.isfile(os.path.join(self.server.session_dir("alice-holiday"),
                                                    "track001", "dir", "x.txt")))
        # Reopened by another connection once the first is gone; newSession
        # then starts it afresh.
        for _ in range(50):
            r = other.command("openSession holiday")
            if r.final == "OK ":
                break
            time.sleep(0.1)  # the first connection is still ending
        self.assertEqual((r.lines, r.final), (["HINT files 1", "HINT tracks 1"], "OK "))
        self.assertEqual(other.command("newSession holiday").final, "OK ")
        self.assertEqual(other.command("closeSession").final, "OK ")
        self.assertEqual(self.server.info("alice-holiday"), "sizeInKBytes=0\nfiles=0\ntracks=0\n")
        self.assertFalse(os.path.exists(os.path.join(self.server.session_dir("alice-holiday"), "track001")))

    def test_commands_without_a_session_consume_their_bytes(self):
        c = self.client()
        # Each payload would end the connection if it were read as a line.
        cases = [("putFile a 5 644 0", b"quit\n"), ("putFileContinue 5", b"quit\n"),
                 ("putTrack wav 5", b"quit\n"), ("putTrack continue 5", b"quit\n"),
                 ("putFileStart a", b""), ("putFileEnd 644 0", b""), ("mkdir d 755 0", b""),
                 ("remove a", b""), ("linkFile x y", b""), ("linkTrack x wav", b"")]
        for line, data in cases:
            r = c.upload(line, data)
            self.assertEqual((r.lines, r.final), ([], "ERR no open session"), line)
        self.assertEqual(c.command("noop").final, "OK ")

    def test_malformed_numbers_and_counts(self):
        c = self.client()
        self.assertEqual(c.command("newSession").final, "OK ")
        ids = session_ids(self.server, r":unknown-\d{4}")
        self.assertTrue(ids)
        cases = [
            # A readable length with a bad mode or time, or too few words:
            # the bytes are still consumed.
            ("putFile a 5 644", b"quit\n"), ("putFile a 5 9 0", b"quit\n"), ("putFile a 5 644 -3", b"quit\n"),
            ("putFile a 5 644 soon", b"quit\n"), ("putFile a 5 644x 0", b"quit\n"), ("putFile a 5 644 7s", b"quit\n"),
            ("putFileEnd x 0", b""), ("putFileEnd 644 -1", b""), ("putFileEnd 644", b""),
            ("mkdir d 8 0", b""), ("mkdir d 755 t", b""), ("mkdir d -755 0", b""),
            ("newSession a b", b""), ("openSession a b", b""), ("listProjects x", b""),
            ("linkFile x", b""), ("stat", b""), ("list a b", b""),
        ]
        for line, data in cases:
            r = c.upload(line, data)
            self.assertEqual((r.lines, r.final), ([], "ERR error in command"), line)
        self.assertEqual(c.command("noop").final, "OK ")
        # A length that cannot be read: where its bytes end is unknown, so
        # the connection is closed and none of them runs as a command.
        from pyrelle_client import NativeClient
        for line in ("putFile a -1 644 0", "putFile a x 644 0", "putFile a 0x5 644 0", "putFile a 5x 644 0",
                     "putFileContinue -5", "putFileContinue five", "putFileContinue",
                     "putTrack wav -3", "putTrack wav", "putTrack wav 99999999999"):
            other = NativeClient("127.0.0.1", self.server.scratch.port, 30)
            self.addCleanup(other.close)
            other.send_raw(b"PYRL\r\n")
            self.assertEqual(other.greeting().final, "OK connected")
            r = other.upload(line, b"noop\n")
            self.assertEqual((r.lines, r.final), ([], "ERR error in command"), line)
            self.assertTrue(other.at_end(), line)
        self.assertEqual(c.command("closeSession").final, "OK ")
        # Nothing was stored or counted.
        self.assertEqual(self.server.info(ids[0]), "sizeInKBytes=0\nfiles=0\ntracks=0\n")
        self.assertTrue(self.server.alive())

    def test_names_with_a_dotdot_component_are_refused(self):
        c = self.client()
        self.assertEqual(c.command("newSession").final, "OK ")
        cases = [("putFile a/../b 5 644 0", b"quit\n"), ("putFile .. 5 644 0", b"quit\n"),
                 ("putFileStart ../x", b""), ("mkdir a/.. 755 0", b""), ("remove ..", b""),
                 ("linkFile ../etc x", b""), ("linkFile x a/../../b", b""), ("linkTrack ../x wav", b""),
                 ("stat a/../..", b""), ("list ..", b"")]
        for line, data in cases:
            r = c.upload(line, data)
            self.assertEqual((r.lines, r.final), ([], "ERR file name contains /../"), line)
        self.assertEqual(c.command("putFileStart a..b").final, "OK file created")
        self.assertEqual(c.upload("putFileContinue 2", b"ok").final, "OK file continued")
        self.assertEqual(c.command("putFileEnd 600 0").final, "OK file closed")
        ids = session_ids(self.server, r":unknown-\d{4}")
        found = [i for i in ids if os.path.exists(os.path.join(self.server.session_dir(i), "track001", "a..b"))]
        self.assertEqual(len(found), 1)


class SessionQueueTest(SharedServer, unittest.TestCase):
    """One session slot: connections queue for it."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(maxOpenSessions=1, MP3decoding="off", oggDecoding="off")
        cls.pool = cls.server.clients(3)

    def test_a_waiting_connection_gets_rank_hints_cancels_and_is_served(self):
        first, second, third = self.pool
        self.assertEqual(first.command("newSession").final, "OK ")
        second.send_line("newSession")
        self.assertEqual(second.read_line(), "HINT rank 1")
        # Any other command cancels the wait and then runs.
        second.send_line("noop")
        self.assertEqual(second.read_reply().final, "ERR Waiting for session cancelled.")
        self.assertEqual(second.read_reply().final, "OK ")

        second.send_line("newSession")
        self.assertEqual(second.read_line(), "HINT rank 1")
        third.send_line("newSession")
        self.assertEqual(third.read_line(), "HINT rank 2")
        self.assertEqual(first.command("closeSession").final, "OK ")
        self.assertEqual(second.read_reply().final, "OK ")
        # The third moves up one place, then gets the slot when the second leaves.
        self.assertEqual(third.read_line(), "HINT rank 1")
        self.assertEqual(second.command("quit").final, "OK ")
        r = third.read_reply()
        self.assertEqual((r.lines, r.final), ([], "OK "))

        # Audio types switched off are refused after the session check, and
        # their bytes are consumed.
        cases = [("putTrack mp3 5", b"quit\n", "ERR no MP3 decoding"),
                 ("putTrack OGG 5", b"quit\n", "ERR no ogg decoding"),
                 ("putTrack Mp3 0", b"", "ERR no MP3 decoding")]
        for line, data, final in cases:
            self.assertEqual(third.upload(line, data).final, final, line)
        self.assertEqual(third.command("noop").final, "OK ")
        self.assertNotIn("HINT mp3", third.greeting_lines)
        self.assertNotIn("HINT ogg", third.greeting_lines)
        self.assertIn("Server::waitForService cancelled", self.server.log())


if __name__ == "__main__":
    unittest.main()
