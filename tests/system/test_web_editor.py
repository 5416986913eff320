"""The configuration editor in the browser's place: password checks, saved
files, reloads that wait for native clients, password changes, and POST
bodies that are too large."""
import os
import re
import socket
import threading
import time
import unittest

from pyrelle_harness import wait_until  # first: it puts the client on the path
from pyrelle_client import NativeClient
from web_support import cells, exchange, form, password, request, site_daemon, Answer


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


class EditorTest(unittest.TestCase):

    def setUp(self):
        self.scratch, self.daemon = site_daemon(logLevel="3")
        # The port listens before the start-up reload reads the file; a line
        # added before that read would be read as an unknown setting.
        self.assertTrue(self.daemon.wait_for_output("Reading root config file", 60), self.daemon.output())
        with open(self.scratch.config, "a") as f:
            f.write("# a comment the editor must keep\nunknownSetting=kept as it is\n")
        self.port = self.scratch.port
        self.password = password(self.scratch)
        with open(self.scratch.config) as f:
            self.original = f.read()

    def tearDown(self):
        self.daemon.stop()
        self.scratch.cleanup()

    def post(self, page, fields):
        return request(self.port, page, method="POST", body=form(fields))

    def config_text(self):
        with open(self.scratch.config) as f:
            return f.read()

    def active_log_level(self):
        # A reload runs the tool checks; under load a page may wait for it.
        m = re.search(r"logLevel = (\d+)<br>", request(self.port, "/config.html", timeout=60).text)
        return m.group(1) if m else None

    def test_editor_page_shows_the_values(self):
        page = request(self.port, "/config/server.html").text
        self.assertIn('name="portNo" value="%d"' % self.port, page)
        self.assertIn('name="logLevel" value="3"', page)
        self.assertIn('name="password" value=""', page)  # never the password
        self.assertNotIn(self.password, page)
        self.assertIn('<nav class="menu">', page)  # the menu include
        drives = request(self.port, "/config/drives.html").text
        self.assertEqual(len(re.findall(r"<select name=\"device\.", drives)), 24)  # two drives, twelve media

    def test_wrong_password_changes_nothing_and_says_why(self):
        start = time.time()
        page = self.post("/config/server.html", [("logLevel", "5"), ("password", self.password + "x")]).text
        self.assertGreaterEqual(time.time() - start, 1.0)
        self.assertIn('<font color="#FF0000">Invalid password</font>', page)
        # The page shows the refused input, the password field stays empty.
        self.assertIn('name="logLevel" value="5"', page)
        self.assertIn('name="password" value=""', page)
        self.assertEqual(self.config_text(), self.original)
        self.assertEqual(self.active_log_level(), "3")
        # The next page is the file's again.
        self.assertIn('name="logLevel" value="3"', request(self.port, "/config/server.html").text)

    def test_value_that_does_not_parse_is_shown_at_its_field(self):
        page = self.post("/config/server.html", [("logLevel", "five"), ("password", self.password)]).text
        self.assertIn("invalid integer", page)
        self.assertEqual(self.config_text(), self.original)

    def test_values_with_control_characters_add_no_lines(self):
        # A line feed decoded from a value would have carried a second key
        # into the file.
        for value in ("x\nrootGatePath=/tmp/evil", "x\rsetSchedulerPath=/tmp/evil", "tab\there", "del\x7f"):
            page = self.post("/config/server.html", [("logoURL", value), ("password", self.password)]).text
            self.assertIn('<font color="#FF0000">value contains control-characters</font>', page, repr(value))
            self.assertEqual(self.config_text(), self.original, repr(value))
        self.post("/config/server.html", [("logoURL", "http://example.org/logo.png"), ("password", self.password)])
        self.assertIn("\nlogoURL=http://example.org/logo.png\n", self.config_text())
        self.assertNotIn("/tmp/evil", self.config_text())

    def test_saved_form_waits_for_the_native_client_to_leave(self):
        client = NativeClient("127.0.0.1", self.port, 20)
        client.send_raw(b"PYRL\r\n")
        greeting = client.greeting()
        self.assertTrue(greeting.ok, (greeting, self.daemon.output()[-3000:]))
        try:
            page = self.post("/config/server.html", [("logLevel", "4"), ("maxOpenSessions", "7"),
                                                      ("password", self.password)]).text
            self.assertNotIn("Invalid password", page)
            text = self.config_text()
            self.assertIn("\nlogLevel=4\n", text)
            self.assertIn("maxOpenSessions=7\n", text)
            self.assertIn("# a comment the editor must keep\nunknownSetting=kept as it is\n", text)
            self.assertEqual(len(re.findall(r"^logLevel=", text, re.M)), 1)
            status = request(self.port, "/status.html").text
            self.assertIn("Reload config pending", status)
            self.assertEqual(self.active_log_level(), "3")
        finally:
            client.command("quit")
            client.close()
        self.assertTrue(wait_until(lambda: self.active_log_level() == "4", 60), "no reload after the client left")
        self.assertNotIn("Reload config pending", request(self.port, "/status.html").text)

    def test_saved_form_reloads_at_once_without_clients(self):
        self.post("/config/features.html", [("verify", "off"), ("verify", "on"), ("showUsers", "off"),
                                           ("password", self.password)])
        self.assertIn("showUsers=off\n", self.config_text())
        self.assertIn("showUsers = off<br>", request(self.port, "/config.html").text)
        page = request(self.port, "/config/features.html").text
        self.assertIn('name="showUsers" value="on"> showUsers', page)  # unchecked now
        self.assertIn('name="verify" value="on" checked="checked"> verify', page)

    def test_password_change(self):
        page = self.post("/config/password.html", [("newPassword", "a"), ("newPassword2", "b"),
                                                   ("password", self.password)]).text
        self.assertIn('<font color="#FF0000">Do not match</font>', page)
        self.assertEqual(password(self.scratch), self.password)
        self.post("/config/password.html", [("newPassword", "n3w secret"), ("newPassword2", "n3w secret"),
                                            ("password", self.password)])
        self.assertEqual(password(self.scratch), "n3w secret")
        page = self.post("/config/server.html", [("logLevel", "2"), ("password", self.password)]).text
        self.assertIn("Invalid password", page)
        self.post("/config/server.html", [("logLevel", "2"), ("password", "n3w secret")])
        self.assertIn("\nlogLevel=2\n", self.config_text())

    def test_large_or_negative_body_is_refused_unread(self):
        pid = self.daemon.proc.pid
        request(self.port, "/config/server.html", method="POST", body=b"a=b")  # threads and buffers in use once
        before = rss_kb(pid)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        s.sendall(b"POST /config/server.html HTTP/1.0\r\nContent-Length: 10485760\r\n\r\n")
        sender = threading.Thread(target=self._send_quietly, args=(s, b"a" * (10 * 1024 * 1024)))
        sender.start()
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.0 413 "), answer[:200])
        sender.join(30)
        s.close()
        if not sanitized(pid):  # the sanitizers' own bookkeeping grows the memory anyway
            self.assertLess(rss_kb(pid) - before, 4096)  # far less than the 10 MB announced
        negative = Answer(exchange(self.port, b"POST /config/server.html HTTP/1.0\r\nContent-Length: -1\r\n\r\n"))
        self.assertEqual(negative.status, 413)
        self.assertEqual(self.config_text(), self.original)
        self.assertEqual(request(self.port, "/").status, 200)

    @staticmethod
    def _send_quietly(s, data):
        try:
            s.sendall(data)
        except OSError:
            pass


if __name__ == "__main__":
    unittest.main()
