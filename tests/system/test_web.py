"""The web side on the server's port: pages, files, languages, the status
page with live state, the status port and PYRL."""
import os
import shutil
import socket
import tempfile
import time
import unittest

from pyrelle_harness import port_open, wait_until  # first: it puts the client on the path
from pyrelle_client import NativeClient
from web_support import SITE, Answer, cells, exchange, request, site_daemon


def pyrl_client(port):
    """A native client greeted at once: it opens with PYRL."""
    c = NativeClient("127.0.0.1", port, 20)
    c.send_raw(b"PYRL\r\n")
    reply = c.greeting()
    return c, reply


class SiteTest(unittest.TestCase):
    """The repository's site, served by a daemon with two virtual drives."""

    @classmethod
    def setUpClass(cls):
        cls.scratch, cls.daemon = site_daemon(status_port=True)
        cls.port = cls.scratch.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.scratch.cleanup()

    def test_index_head_and_files(self):
        index = request(self.port, "/", headers={"Host": "srv:8080"})
        self.assertEqual(index.status, 200)
        self.assertEqual(index.headers["content-type"], "text/html")
        self.assertIn("<h1>Pyrelle on srv</h1>", index.text)
        self.assertEqual(int(index.headers["content-length"]), len(index.body))
        # HEAD: the same header lines, no body.
        head = request(self.port, "/", method="HEAD", headers={"Host": "srv:8080"})
        self.assertEqual(head.status_line, "HTTP/1.0 200 OK")
        self.assertEqual(head.head_lines, index.head_lines)
        self.assertEqual(head.body, b"")
        logo = request(self.port, "/logo.png")
        self.assertEqual(logo.headers["content-type"], "image/png")
        with open(os.path.join(SITE, "logo.png"), "rb") as f:
            self.assertEqual(logo.body, f.read())
        css = request(self.port, "/pyrelle.css")
        self.assertEqual(css.headers["content-type"], "text/css")

    def test_not_found_and_not_implemented(self):
        for path in ("/../etc/passwd", "/config/../../x.html", "/missing.html", "/nothing/here.png", "relative.html"):
            a = request(self.port, path)
            self.assertEqual(a.status, 404, path)
            self.assertIn(b"<h1>Error 404: Not Found</h1>", a.body)
        for method, path in (("DELETE", "/"), ("POST", "/status.html"), ("OPTIONS", "*")):
            a = request(self.port, path, method=method)
            self.assertEqual(a.status, 501, method)
            self.assertIn(b"Error 501: Not Implemented", a.body)

    def test_status_page_shows_drives_connections_and_projects(self):
        page = request(self.port, "/status.html").text
        writers = cells(page, "writers")
        self.assertEqual(len(writers), 3, writers)  # the header and two drives
        self.assertEqual([r[0] for r in writers[1:]], ["1", "2"])
        self.assertIn("DVD+RW", writers[2][2])
        self.assertEqual(writers[1][3], "free")
        c, greeting = pyrl_client(self.port)
        try:
            self.assertTrue(greeting.ok, greeting)
            self.assertTrue(c.command("newSession web-test").ok)
            connects = cells(request(self.port, "/status.html").text, "connects")
            self.assertEqual(connects[1][:2], ["Connections", "1"], connects)
            self.assertEqual(connects[2][:2], ["Projects", "1"], connects)
        finally:
            c.command("quit")
            c.close()
        connects = wait_until(lambda: (lambda t: t if t[1][1] == "0" else None)(
            cells(request(self.port, "/status.html").text, "connects")))
        self.assertTrue(connects, "the connection never left the count")

    def test_refresh_interval(self):
        page = request(self.port, "/status.html?interval=30", headers={"Host": "srv"}).text
        self.assertIn('<meta http-equiv="Refresh" content="30; url=http://srv:%d/status.html?interval=30">' % self.port, page)
        # A number too long for an integer is cut to its first five digits.
        page = request(self.port, "/status.html?interval=" + "9" * 40).text
        self.assertIn('content="99999; ', page)
        # The access log names the page as served, without the query.
        self.assertIn('"GET /status.html HTTP/1.0" 200', self.daemon.output())

    def test_host_header_is_escaped(self):
        page = request(self.port, "/", headers={"Host": '<script>alert("x")</script>'}).text
        self.assertNotIn("<script>", page)
        self.assertIn("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;", page)

    def test_about_lists_the_tools(self):
        page = request(self.port, "/about.html").text
        self.assertIn("<h2 align=\"center\">Pyrelle 2.6.3</h2>", page)
        self.assertIn("Dummy", page)  # the simulation's cdrecord
        self.assertIn("mkisofs", page)

    def test_java_client_pages_lead_to_help(self):
        for path in ("/Lumenquill/4netscape.html", "/Lumenquill/4pluginRSA.html", "/x/4MJR.html"):
            page = request(self.port, path).text
            self.assertIn("No Java client here", page, path)
            self.assertIn("<code>client/bin/pyrelle</code>", page)

    def test_pyrl_speaks_the_native_protocol_at_once(self):
        start = time.time()
        c, greeting = pyrl_client(self.port)
        try:
            self.assertTrue(greeting.ok, greeting)
            self.assertLess(time.time() - start, 5)  # no ten seconds' wait
            self.assertEqual(c.command("noop").final, "OK ")
        finally:
            c.close()

    def test_status_port_serves_pages_and_moves_the_editor(self):
        sport = int([l for l in open(self.scratch.config) if l.startswith("statusPortNo=")][0].split("=")[1])
        ok = wait_until(lambda: request(sport, "/status.html").status == 200 if port_open(sport) else False)
        self.assertTrue(ok)
        page = request(sport, "/status.html").text
        self.assertEqual(len(cells(page, "writers")), 3)
        moved = request(sport, "/config/index.html", headers={"Host": "srv"})
        self.assertEqual(moved.status, 301)
        self.assertEqual(moved.headers["location"], "http://srv:%d/config/index.html" % self.port)
        self.assertEqual(request(sport, "/config/server.html", method="POST", body=b"a=b").status, 501)


class ClientTextsTest(unittest.TestCase):
    """Names a native client chose appear escaped on the status page."""

    def setUp(self):
        self.scratch, self.daemon = site_daemon()

    def tearDown(self):
        self.daemon.stop()
        self.scratch.cleanup()

    def test_user_and_host_of_a_reservation_are_escaped(self):
        c, greeting = pyrl_client(self.scratch.port)
        try:
            self.assertTrue(greeting.ok, greeting)
            self.assertTrue(c.command("system <script>alert(1)</script> x").ok)
            self.assertTrue(c.command('user noID <b>"u"&</b>').ok)
            self.assertTrue(c.command("newSession escaped").ok)
            self.assertTrue(c.upload("putFile a.txt 5 644 %d" % int(time.time()), b"hello").ok)
            c.send_line("burnSession")  # no disc: the drive stays reserved for this client

            def reserved():
                page = request(self.scratch.port, "/status.html").text
                return page if "reserved by" in page else None
            page = wait_until(reserved, 30, 0.2)
            self.assertTrue(page, "no drive was reserved")
            self.assertNotIn("<script>", page)
            self.assertNotIn("<b>", page)
            self.assertIn("reserved by &lt;script&gt;alert(1)&lt;/script&gt;-&lt;b&gt;&quot;u&quot;&amp;&lt;/b&gt;@"
                          "&lt;script&gt;alert(1)&lt;/script&gt;", page)
        finally:
            c.close()


class BusyStatusPortTest(unittest.TestCase):
    """A status port that is taken: logged, retried, the main port works."""

    def test_busy_status_port_is_retried_in_the_background(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        sport = blocker.getsockname()[1]
        scratch, daemon = site_daemon(statusPortNo=str(sport))
        try:
            self.assertTrue(daemon.wait_for_output("StatusServer: cannot bind port %d" % sport))
            self.assertEqual(request(scratch.port, "/status.html").status, 200)
            blocker.close()
            self.assertTrue(daemon.wait_for_output("StatusServer: listening on port %d" % sport, 30))
            self.assertEqual(request(sport, "/status.html").status, 200)
        finally:
            blocker.close()
            daemon.stop()
            scratch.cleanup()


class TemplateFilesTest(unittest.TestCase):
    """A web directory of the test's own: variants, dictionaries, fallbacks."""

    @classmethod
    def setUpClass(cls):
        cls.site = tempfile.mkdtemp(prefix="pyrelle-site-")
        files = {
            "index.html": "<p>plain <i18n>Hello</i18n> <i18n>No entry</i18n></p>",
            "index_de.html": "<p>deutsch <i18n>Hello</i18n></p>",
            "messages": "Hello = Hello\n",
            "messages_de": "Hello = Hallo\n",
            "page.htm": "<b>htm</b>",
            "status.html": "<p>status #@STATUSNO@</p>",
            "nofallback/x.txt": "text",
        }
        for name, text in files.items():
            path = os.path.join(cls.site, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        cls.scratch, cls.daemon = site_daemon(http_dir=cls.site)
        cls.port = cls.scratch.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.scratch.cleanup()
        shutil.rmtree(cls.site, ignore_errors=True)

    def test_language_variants_and_dictionaries(self):
        cases = [
            ({}, "<p>plain Hello No entry</p>"),
            ({"Accept-Language": "de, en"}, "<p>deutsch Hallo</p>"),
            ({"Accept-Language": "en, de"}, "<p>plain Hello No entry</p>"),
            ({"Accept-Language": "fr, de;q=0.5"}, "<p>deutsch Hallo</p>"),
            # A language with a country takes only that country's variant.
            ({"Accept-Language": "de-DE"}, "<p>plain Hello No entry</p>"),
        ]
        for headers, body in cases:
            self.assertEqual(request(self.port, "/", headers=headers).text, body, headers)

    def test_htm_is_html_and_only_the_top_index_falls_back(self):
        self.assertEqual(request(self.port, "/page.htm").headers["content-type"], "text/html")
        self.assertEqual(request(self.port, "/nofallback/").status, 404)
        self.assertEqual(request(self.port, "/nofallback/x.txt").headers["content-type"], "text/plain")

    def test_http11_clients_keep_the_connection(self):
        # Two requests at once: both answered on the connection, which the
        # second one's "Connection: close" ends.
        ask = lambda path, extra="": ("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, extra)).encode()
        raw = exchange(self.port, ask("/page.htm") + ask("/nofallback/x.txt", "Connection: close\r\n"))
        answers = []
        while raw:
            first = Answer(raw)
            length = int(first.headers["content-length"])
            answers.append((first.status_line, first.headers.get("connection"), first.body[:length]))
            raw = first.body[length:]
        self.assertEqual(answers, [("HTTP/1.1 200 OK", None, b"<b>htm</b>"),
                                   ("HTTP/1.1 200 OK", "close", b"text")])
        # HTTP/1.0 clients get one answer and the end, as ever.
        answer = request(self.port, "/page.htm")
        self.assertEqual((answer.status_line, answer.headers["connection"]), ("HTTP/1.0 200 OK", "close"))

    def test_changed_files_are_served_anew(self):
        page, plain = os.path.join(self.site, "page.htm"), os.path.join(self.site, "nofallback", "x.txt")
        self.assertEqual(request(self.port, "/page.htm").text, "<b>htm</b>")
        self.assertEqual(request(self.port, "/nofallback/x.txt").text, "text")
        try:
            # The same size and a new time; another size.
            with open(page, "w") as f:
                f.write("<b>HTM</b>")
            os.utime(page, (1000000000, 1000000000))
            with open(plain, "w") as f:
                f.write("longer text")
            self.assertEqual(request(self.port, "/page.htm").text, "<b>HTM</b>")
            self.assertEqual(request(self.port, "/nofallback/x.txt").text, "longer text")
        finally:
            with open(page, "w") as f:
                f.write("<b>htm</b>")
            with open(plain, "w") as f:
                f.write("text")

    def test_index_missing_serves_status(self):
        os.rename(os.path.join(self.site, "index.html"), os.path.join(self.site, "index.off"))
        os.rename(os.path.join(self.site, "index_de.html"), os.path.join(self.site, "index_de.off"))
        try:
            self.assertIn("status #", request(self.port, "/").text)
        finally:
            os.rename(os.path.join(self.site, "index.off"), os.path.join(self.site, "index.html"))
            os.rename(os.path.join(self.site, "index_de.off"), os.path.join(self.site, "index_de.html"))


if __name__ == "__main__":
    unittest.main()
