"""Edges between the two protocols, the web site's directory, the usage
records and the start-up: a PYRL client while the web connections' bound
is reached, links out of httpDir, a burn whose records cannot be written,
and a port that another program holds at start-up."""
import os
import shutil
import socket
import tempfile
import time
import unittest

from burn_support import BurnServer, upload_tree
from pyrelle_harness import Daemon, Scratch
from session_support import Server
from web_support import request


def first_lines(sock, timeout=5.0):
    """The lines that arrive up to the first OK or ERR line (or the close)."""
    sock.settimeout(timeout)
    data = b""
    while b"\nOK" not in b"\n" + data and b"\nERR" not in b"\n" + data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


class WebBoundTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One native place, so ten web connections fill the web bound.
        cls.server = Server(maxOpenConnections=1)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_pyrl_is_greeted_while_the_web_bound_is_full(self):
        port = self.server.scratch.port
        held = []
        for _ in range(10):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET / HTTP/1.0\r\n")  # never finished
            held.append(s)
        self.addCleanup(lambda: [s.close() for s in held])
        time.sleep(1.0)
        web = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(web.close)
        web.sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(first_lines(web), "", "the web bound is not full")
        with socket.create_connection(("127.0.0.1", port)) as native:
            native.sendall(b"PYRL\n")
            self.assertIn("OK connected", first_lines(native))


class HttpDirLinksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.outside = tempfile.mkdtemp(prefix="pyrelle-outside-")
        for name in ("secret.txt", "secret.html"):
            with open(os.path.join(cls.outside, name), "w") as f:
                f.write("<html><body>outside</body></html>\n")
        site = tempfile.mkdtemp(prefix="pyrelle-site-")
        with open(os.path.join(site, "inside.txt"), "w") as f:
            f.write("inside\n")
        os.mkdir(os.path.join(site, "sub"))
        links = {"inside-link.txt": "inside.txt", "sub/up.txt": "../inside.txt",
                 "outside.txt": os.path.join(cls.outside, "secret.txt"),
                 "outside.html": os.path.join(cls.outside, "secret.html"),
                 "outdir": cls.outside}
        for name, target in links.items():
            os.symlink(target, os.path.join(site, name))
        cls.site = site
        cls.server = Server(httpDir=site)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        for d in (cls.site, cls.outside):
            shutil.rmtree(d, ignore_errors=True)

    def test_links_that_lead_outside_are_not_followed(self):
        port = self.server.scratch.port
        for path in ("/inside.txt", "/inside-link.txt", "/sub/up.txt"):
            r = request(port, path)
            self.assertEqual((r.status, r.text), (200, "inside\n"), path)
        for path in ("/outside.txt", "/outside.html", "/outdir/secret.txt", "/outdir/secret.html"):
            r = request(port, path)
            self.assertEqual(r.status, 404, path)
            self.assertNotIn("outside", r.text, path)


class UsageRecordFailureTest(unittest.TestCase):
    def test_a_burn_whose_records_cannot_be_written_warns(self):
        server = BurnServer(drives=("cd",))
        self.addCleanup(server.stop)
        # The records cannot be appended to (as on a full log disk).
        for name in ("sessions", "CDinfos"):
            os.mkdir(os.path.join(server.scratch.logdir, name))
        server.sim("insert", 0, "CD-R")
        c = server.clients(1)[0]
        self.addCleanup(c.close)
        self.assertEqual(c.command("newSession unrecorded").final, "OK ")
        upload_tree(c, {"a.txt": b"a\n"})
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertIn("usage records could not be written", reply.hints())
        self.assertIn("UsageRecords: cannot write %s/sessions" % server.scratch.logdir, server.log())


class BusyPortTest(unittest.TestCase):
    def test_a_busy_port_is_reported_at_once_and_taken_when_free(self):
        scratch = Scratch()
        self.addCleanup(scratch.cleanup)
        scratch.write_config(**scratch.tool_lines())
        scratch.write_root_config()
        holder = socket.socket()
        holder.bind(("0.0.0.0", scratch.port))
        holder.listen(1)
        d = Daemon(scratch)
        self.addCleanup(d.stop)
        try:
            self.assertTrue(d.wait_for_output("cannot bind socket to port %d: Address already in use, "
                                              "trying again once a second" % scratch.port, 5), d.output())
        finally:
            holder.close()
        self.assertTrue(d.wait_for_output("waiting for request...", 10), d.output())


if __name__ == "__main__":
    unittest.main()
