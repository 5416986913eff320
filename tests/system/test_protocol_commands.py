"""The native protocol seen by a client: greeting, commands, replies, errors.

One daemon serves the whole class; its clients are greeted in parallel
once, since every native greeting comes only after the server's 10 s wait
for a web request.
"""
import os
import re
import socket
import stat
import unittest

from pyrelle_harness import Daemon, Scratch, wait_until

FEATURES = {
    "anonymousUse": "on", "audioCDSupport": "on", "cdrdao": "off", "copySupport": "off",
    "MP3decoding": "on", "oggDecoding": "off", "overburnSupport": "on", "verify": "on",
    "DVDSupport": "off", "managedAccounts": "off", "writeProtection": "on",
    "maxCopies": "5", "useUTF8": "on", "maxOpenConnections": "20",
}
GREETING_FILE = "Welcome to the test server\n\nlast line without feed"
MAIL_SCRIPT = """#!/bin/sh
n=$(/bin/ls '{dir}' | /bin/grep -c '^mail-')
out='{dir}/mail-'$n
for a in "$@"; do printf '%s\\n' "$a"; done > "$out"
echo ---- >> "$out"
/bin/cat >> "$out"
exit $(/bin/cat '{dir}/status' 2>/dev/null || echo 0)
"""


def read_text(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class NativeProtocolTest(unittest.TestCase):
    CLIENTS = 11

    @classmethod
    def setUpClass(cls):
        cls.scratch = s = Scratch()
        s.write_config(**dict(s.tool_lines(), **FEATURES))
        s.write_root_config()
        with open(os.path.join(s.confdir, "greeting"), "w") as f:
            f.write(GREETING_FILE)
        cls.accounts = os.path.join(s.confdir, "accounts")
        open(cls.accounts, "w").close()
        os.chmod(cls.accounts, 0o600)
        cls.maildir = os.path.join(s.dir, "mailbin")
        os.makedirs(cls.maildir)
        with open(os.path.join(cls.maildir, "mail"), "w") as f:
            f.write(MAIL_SCRIPT.format(dir=cls.maildir))
        os.chmod(os.path.join(cls.maildir, "mail"), 0o755)
        env = s.env()
        env["PATH"] = cls.maildir + ":" + env.get("PATH", "/usr/bin:/bin")
        cls.daemon = Daemon(s, env=env)
        if not cls.daemon.wait_for_output("waiting for request...", 15):
            raise AssertionError(cls.daemon.output())
        cls.pool = cls.daemon.natives(cls.CLIENTS, timeout=90)
        for c in cls.pool:
            if c.greeting_final != "OK connected":
                raise AssertionError("greeting ended with %r" % c.greeting_final)

    @classmethod
    def tearDownClass(cls):
        for c in cls.pool:
            c.close()
        cls.daemon.stop()
        cls.scratch.cleanup()

    def client(self):
        c = self.pool.pop()
        self.addCleanup(c.close)
        return c

    def mails(self):
        names = sorted(n for n in os.listdir(self.maildir) if n.startswith("mail-"))
        return [read_text(os.path.join(self.maildir, n)) for n in names]

    def connects(self):
        path = os.path.join(self.scratch.logdir, "connects")
        return read_text(path) if os.path.exists(path) else ""

    # ------------------------------------------------------------ greeting

    def test_greeting_lines_exactly(self):
        greeting = self.pool[0].greeting_lines
        self.assertEqual(greeting[0], "INFO Pyrelle Pro 2.6.3")
        self.assertRegex(greeting[5], r"^HINT maxSpeed \d+$")
        expected = ["INFO Pyrelle Pro 2.6.3", "HINT anonymousUse", "HINT audioCDSupport",
                    "HINT defaultSpeed 4", "HINT maxCopies 5", greeting[5], "HINT mp3", "HINT flac",
                    "HINT overburnSupport", "HINT verify", "HINT writeProtection",
                    "INFO Welcome to the test server", "INFO ", "INFO last line without feed"]
        self.assertEqual(greeting, expected)

    def test_http_request_is_answered_and_closed(self):
        with socket.create_connection(("127.0.0.1", self.scratch.port), timeout=20) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        # No web site in this configuration: the page is not found.
        self.assertTrue(data.startswith(b"HTTP/1.0 404 "), data)

    # ------------------------------------------------------------ lines

    def test_lines_and_replies(self):
        c = self.client()
        cases = [
            ("noop", "OK "),
            ("NOOP with words", "OK "),
            ("", "ERR empty command"),
            ("   ", "ERR empty command"),
            ("client Lumenquill 1.0", "OK "),
            ("system a b c", "ERR error in command"),
            ("login onlyname", "ERR error in command"),
            ("setProtocol x", "ERR invalid"),
            ("setProtocol", "ERR invalid"),
            ("changePassword new", "ERR Not logged in."),
            ("burnSession", "ERR no open session"),
            ("burnCopy", "ERR not supported"),
            ("type x", "ERR unknown command"),
        ]
        for line, final in cases:
            r = c.command(line)
            self.assertEqual((r.lines, r.final), ([], final), line)
        # The exact bytes of a reply: tag, blank, text, line feed.
        c.send_line("noop")
        self.assertEqual(c.read_line(), "OK ")

    def test_unknown_command_saves_its_line(self):
        c = self.client()
        r = c.command("frobnicate the drive")
        self.assertEqual(r.final, "ERR unknown command")
        pid = int(read_text(self.scratch.pidfile))
        saved_dir = os.path.join(self.scratch.logdir, "lineStr")
        prefix = "pid%04d." % pid
        names = [n for n in os.listdir(saved_dir) if n.startswith(prefix)]
        self.assertTrue(names, os.listdir(saved_dir))
        contents = [read_bytes(os.path.join(saved_dir, n)) for n in names]
        self.assertIn(b"frobnicate the drive".ljust(1024, b"\0"), contents)
        for n in names:
            self.assertRegex(n, r"^pid\d{4,}\.\d{3,}$")
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(saved_dir, n)).st_mode) & 0o077, 0)
        self.assertEqual(c.command("noop").final, "OK ")  # the connection goes on

    def test_control_characters_close_the_connection(self):
        c = self.client()
        c.send_raw(b"noop\tnow\n")
        self.assertEqual(c.read_line(), "ERR command contains control-characters")
        self.assertTrue(c.at_end())

    def test_bad_input_gets_errors_and_the_connection_goes_on(self):
        c = self.client()
        c.command("setProtocol 4")
        garbage = [b"%", b"%%%%", b"%u", b"%zz%u12%0", b"\\", b"x" * 3000, b"\xff\xfe\x80",
                   b"setSpeed 99999999999999999999", b"setCopies -1", b"setMedium %00",
                   b"setVolumeID %", b"user " + b"%u00E9" * 160, b"system " + b"a" * 1022]
        for line in garbage:
            c.send_raw(line + b"\n")
        finals = []
        while len(finals) < len(garbage):  # one reply per line, the long ones included
            r = c.read_reply()
            self.assertIsNotNone(r.final, finals)
            finals.append(r.final)
        self.assertTrue(all(f.startswith(("OK", "ERR")) for f in finals), finals)
        self.assertEqual(finals[5], "ERR command too long")
        self.assertEqual(finals[-1], "ERR command too long")
        self.assertEqual(c.command("noop").final, "OK ")
        self.assertIsNone(self.daemon.proc.poll())

    # ------------------------------------------------------------ options

    def test_option_commands_and_their_errors(self):
        c = self.client()
        cases = [
            ("setCopies 5", "OK "), ("setCopies 6", "ERR missing or invalid argument"),
            ("setCopies 0", "ERR missing or invalid argument"), ("setCopies", "ERR missing or invalid argument"),
            ("setCopies 2x", "ERR missing or invalid argument"),
            ("setSpeed 52", "OK "), ("setSpeed", "ERR missing or invalid argument"),
            ("setSpeed fast", "ERR missing or invalid argument"),
            ("setMedium CD-R", "OK "), ("setMedium CD-RW", "OK "),
            ("setMedium DVD+RW", "ERR DVD+RW support disabled!"),
            ("setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD-R-DL | DVD+R-DL | BD-R | BD-RE]"),
            ("setMedium a b", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD-R-DL | DVD+R-DL | BD-R | BD-RE]"),
            ("setVolumeID", "ERR setVolumeID <ID>"), ("setVolumeID MyDisc", "OK "),
            ("setAcceptKey", "ERR setAcceptKey <key>"), ("setAcceptKey k1", "OK "),
            ("setWriteProtection a b", "ERR setWriteProtection <key>"), ("setWriteProtection k2", "OK "),
            ("setBootImage", "ERR setBootImage <filename>"), ("setBootImage /boot/x.img", "OK "),
            ("setBootImage ../../etc/shadow", "ERR file name contains /../"),
            ("setVerify", "OK "), ("setWaitForEmptyCD", "OK "), ("resetOptions", "OK "),
        ]
        flags = ["setBlankTOC", "setBurnOffline", "setCloseCD", "setDAO", "setDVDVideo", "setFormat",
                 "setHFS", "setHideContents", "setJoliet", "setLaserOff", "setOverburn",
                 "setRejectEmptyCD", "setRejectWithoutUserID", "setRockRidge", "setShowCdrecord",
                 "setShowMkisofs"]
        cases += [(f + " ignored args", "OK ") for f in flags]
        for line, final in cases:
            self.assertEqual(c.command(line).final, final, line)

    def test_reply_less_filters_outside_a_wait(self):
        c = self.client()
        for line in ("setAcceptEmptyCD", "setAcceptKey2 key", "setAcceptMedium", "setacceptwithoutuserid x"):
            c.send_line(line)
        c.send_line("noop")
        self.assertEqual(c.read_line(), "OK ")  # nothing came before it
        c.sock.settimeout(1)
        with self.assertRaises(socket.timeout):
            c.read_line()

    # ------------------------------------------------------------ decoding and naming

    def test_backslash_and_percent_decodings(self):
        before = self.connects()
        three, four = self.client(), self.client()
        # The name made from system and user shows the decoded words.
        three.command("setProtocol 3")
        three.command("system My\\_Box")
        three.command("user 1000 j\\\\o%20e")
        four.command("setProtocol 4")
        four.command("system My%20Box%u00E9")
        four.command("user noID j%5Co%2520e")
        # A decoded "-" counts as a "-" in a new account's name.
        self.assertEqual(four.command("newAccount a%2Db x@y").final, "ERR invalid user name")
        self.assertEqual(three.command("newAccount a\\-b x@y").final, "ERR invalid user name")
        three.command("quit")
        four.command("quit")
        self.assertTrue(wait_until(lambda: self.connects().count("\n") >= before.count("\n") + 2))
        added = self.connects()[len(before):]
        self.assertIn(" My Box-1000-j\\o%20e ", added)
        self.assertIn(" My Box\xc3\xa9-j\\o%20e ", added)  # UTF-8 of U+00E9, read as latin-1
        for line in added.splitlines():
            self.assertRegex(line, r"^\d{8} \d\d:\d\d:\d\d .{20} \d\d:\d\d:\d\d +\d+$")

    # ------------------------------------------------------------ accounts

    def test_new_account_and_login_with_protocols_one_and_four(self):
        c = self.client()
        with open(os.path.join(self.maildir, "status"), "w") as f:
            f.write("0")
        mails_before = len(self.mails())
        self.assertEqual(c.command("newAccount alice -f%2Ftmp%2Fx@example.org").final, "OK added")
        mail = self.mails()[mails_before]
        # No shell, "--" before an address that begins with "-"; the
        # password goes on standard input only.
        m = re.fullmatch(r"-s\nPyrelle Account\n--\n-f%2Ftmp%2Fx@example.org\n----\n"
                         r"User: alice, Password: ([A-Z]{8})\n", mail)
        self.assertIsNotNone(m, mail)
        password = m.group(1)
        accounts = read_text(self.accounts)
        self.assertRegex(accounts, r"(^|\n)alice:\$6\$[./0-9A-Za-z]{16}\$[./0-9A-Za-z]{86}:-f%2Ftmp%2Fx@example.org\n")
        self.assertNotIn(password, accounts)
        self.assertNotIn(password, self.scratch.read_log() + self.daemon.output())

        # Protocol 1: nothing is checked, the connection stays anonymous.
        self.assertEqual(c.command("login alice wrong").final, "OK LOGIN completed")
        self.assertEqual(c.command("changePassword x").final, "ERR Not logged in.")
        # Protocol 4: the password is checked.
        c.command("setProtocol 4")
        self.assertEqual(c.command("login alice WRONGPWD").final, "ERR Invalid password.")
        self.assertEqual(c.command("login nobody " + password).final, "ERR Unknown user.")
        self.assertEqual(c.command("LOGIN alice " + password).final, "OK LOGIN completed")
        self.assertEqual(c.command("newAccount alice a@b").final, "ERR ID already in use.")
        self.assertEqual(c.command("changePassword s3cr3t%20pw").final, "OK ")
        self.assertEqual(c.command("login alice " + password).final, "ERR Invalid password.")
        self.assertEqual(c.command("login alice s3cr3t%20pw").final, "OK LOGIN completed")
        log = self.daemon.output()
        self.assertNotIn("s3cr3t", log)
        self.assertIn("command: <LOGIN alice ********>", log)

    def test_new_account_refusals_leave_file_and_mail_alone(self):
        c = self.client()
        c.command("setProtocol 4")
        before = read_text(self.accounts)
        mails = len(self.mails())
        cases = [
            ("newAccount bad-name a@b", "ERR invalid user name"),
            ("newAccount x.log a@b", "ERR reserved user name"),
            ("newAccount root a@b", "ERR reserved user name"),
            ("newAccount eve%0Aroot a@b", "ERR invalid user name"),
            ("newAccount eve a@b%0Aeve2:xxxxxxxxxxx:c@d", "ERR invalid e-mail address"),
            ("newAccount a/b a@b", "ERR invalid user name"),
        ]
        for line, final in cases:
            self.assertEqual(c.command(line).final, final, line)
        with open(os.path.join(self.maildir, "status"), "w") as f:
            f.write("3")
        self.assertEqual(c.command("newAccount bob bob@example.org").final,
                         "ERR Sending an eMail to bob@example.org failed.")
        with open(os.path.join(self.maildir, "status"), "w") as f:
            f.write("0")
        self.assertEqual(read_text(self.accounts), before)
        self.assertEqual(len(self.mails()), mails + 1)  # only bob's failed mail


if __name__ == "__main__":
    unittest.main()
