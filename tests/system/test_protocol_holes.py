"""What an outside client must not be able to do: run the contents of a
file or the tail of a long line as commands, fill the log directory with
unknown lines, see an account's sessions while anonymous, have another
session's file linked through the local-file check, guess passwords at
network speed, or keep set-user-id bits on an upload.
"""
import os
import stat
import time
import unittest

from pyrelle_harness import SharedServer
from session_support import Server
from pyrelle_client import encode_argument


class ProtocolHolesTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(maxOpenSessions=10, anonymousUse="on")
        cls.pool = cls.server.clients(9)

    def client(self):
        c = self.pooled()
        return c

    def test_file_contents_and_long_lines_never_run_as_commands(self):
        c = self.client()
        self.server.login(c, "victim")
        password = self.server.passwords["victim"]
        self.assertEqual(c.command("newSession holes").final, "OK ")
        # A legal name whose percent form is longer than the line buffer.
        name = encode_argument("d\u00e9j\u00e0 " * 60 + ".txt")
        self.assertGreater(len("putFile %s 21 644 0" % name), 1023)
        content = b"changePassword owned\n"
        r = c.upload("putFile %s %d 644 0" % (name, len(content)), content)
        self.assertEqual(r.final, "ERR command too long")
        # An upload refused for its number of arguments, its bytes a command.
        content = b"newSession zz\n"
        self.assertEqual(c.upload("putFile x %d 644" % len(content), content).final, "ERR error in command")
        self.assertEqual(c.command("noop").final, "OK ")
        self.assertFalse(os.path.exists(self.server.session_dir("victim-zz")))
        self.assertEqual(c.command("login victim owned").final, "ERR Invalid password.")
        self.assertEqual(c.command("login victim " + password).final, "OK LOGIN completed")

    def test_unknown_lines_saved_are_bounded(self):
        saved = os.path.join(self.server.scratch.logdir, "lineStr")
        before = set(os.listdir(saved)) if os.path.isdir(saved) else set()
        c = self.client()
        count = 5000
        c.send_raw(b"x\n" * count)
        for _ in range(count):
            self.assertEqual(c.read_reply().final, "ERR unknown command")
        self.assertEqual(c.command("noop").final, "OK ")
        self.assertEqual(len(set(os.listdir(saved)) - before), 10)

    def test_anonymous_connections_see_no_account_data(self):
        owner, anonymous = self.client(), self.client()
        self.assertEqual(owner.command("setProtocol 4").final, "OK ")
        self.assertEqual(owner.command("newAccount unknown u@example.org").final, "ERR reserved user name")
        self.server.login(owner, "Linux_1000_joe")
        self.assertEqual(owner.command("newSession private").final, "OK ")
        self.assertEqual(owner.upload("putFile secret 6 600 0", b"secret").final, "OK file stored")
        self.assertEqual(owner.command("closeSession").final, "OK ")
        self.assertEqual(owner.command("saveProject plans").final, "OK ")
        self.assertEqual(owner.command("noop").final, "OK ")
        self.assertIn("HINT private", owner.command("listSessions").lines)

        for line in ("system Linux", "user 1000 joe"):
            self.assertEqual(anonymous.command(line).final, "OK ")
        r = anonymous.command("listSessions")
        self.assertEqual((r.lines, r.final), ([], "OK "))
        r = anonymous.command("getSessionInfo private")
        self.assertEqual(r.lines, ["HINT files 0", "HINT tracks 0"])
        r = anonymous.command("listProjects")
        self.assertEqual(r.lines, [])
        self.assertTrue(r.final.startswith("ERR Cannot open the directory "), r.final)
        # The anonymous connection's own session stays apart as well.
        self.assertEqual(anonymous.command("newSession private").final, "OK ")
        self.assertEqual(len(anonymous.command("listSessions").lines), 1)
        self.assertEqual(owner.command("getSessionInfo private").lines, ["HINT files 1", "HINT tracks 1"])

    def test_local_file_check_cannot_link_another_sessions_file(self):
        victim, thief = self.client(), self.client()
        self.server.login(victim, "owner")
        self.assertEqual(victim.command("newSession photos").final, "OK ")
        data = os.urandom(5000)
        self.assertEqual(victim.upload("putFile f0 %d 600 0" % len(data), data).final, "OK file stored")
        self.assertEqual(victim.command("closeSession").final, "OK ")

        self.server.login(thief, "thief")
        self.assertEqual(thief.command("newSession loot").final, "OK ")
        # Relative to the thief's track directory this is the victim's file.
        path = "../../owner-photos/track001/f0"
        self.assertEqual(thief.command("putFileStart stolen " + path).final, "OK file created")
        self.assertEqual(thief.upload("putFileContinue 100", data[:100]).final, "OK file continued")
        self.assertEqual(thief.command("putFileEnd 644 0").final, "OK file closed")
        stolen = os.path.join(self.server.session_dir("thief-loot"), "track001", "stolen")
        self.assertFalse(os.path.islink(stolen))
        with open(stolen, "rb") as f:
            self.assertEqual(f.read(), data[:100])

        # A file of its own, named by a path with a "." in it, is linked by
        # its absolute path.
        mine = os.path.join(self.server.scratch.dir, "mine.bin")
        with open(mine, "wb") as f:
            f.write(data)
        written = os.path.join(self.server.scratch.dir, ".", "mine.bin")
        self.assertEqual(thief.command("putFileStart own " + written).final, "OK file created")
        self.assertEqual(thief.upload("putFileContinue %d" % len(data), data).final, "OK file continued")
        self.assertEqual(thief.command("putFileEnd 644 0").final, "OK file closed")
        own = os.path.join(self.server.session_dir("thief-loot"), "track001", "own")
        self.assertEqual(os.readlink(own), os.path.realpath(mine))

    def test_wrong_passwords_wait_and_modes_lose_special_bits(self):
        c = self.client()
        self.server.login(c, "slow")
        start = time.monotonic()
        for _ in range(3):
            self.assertEqual(c.command("login slow WRONGPWD").final, "ERR Invalid password.")
        self.assertGreaterEqual(time.monotonic() - start, 3.0)
        self.assertEqual(c.command("login slow " + self.server.passwords["slow"]).final, "OK LOGIN completed")
        self.assertEqual(c.command("newSession modes").final, "OK ")
        self.assertEqual(c.upload("putFile suid 2 7777 0", b"hi").final, "OK file stored")
        path = os.path.join(self.server.session_dir("slow-modes"), "track001", "suid")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o777)

    def test_account_names_that_would_escape_or_collide(self):
        c = self.client()
        self.assertEqual(c.command("setProtocol 4").final, "OK ")
        for name in (".", ".hidden", "a" * 33):
            self.assertEqual(c.command("newAccount %s x@example.org" % name).final, "ERR invalid user name", name)
        self.assertEqual(c.command("newAccount %s x@example.org" % ("b" * 32)).final, "OK added")


if __name__ == "__main__":
    unittest.main()
