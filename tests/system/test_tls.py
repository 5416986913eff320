"""TLS on the second port: a burn with the command-line client over TLS
with the certificate checked by a CA file, by a pinned fingerprint and by
trust on first use; a wrong certificate refused; with plainTextLogins off,
logins and editor saves refused on the plain port and taken over TLS; the
TLS port fed garbage, half handshakes and plain text, and still serving."""
import os
import re
import socket
import ssl
import subprocess
import unittest

from burn_support import BurnServer, iso_files, make_tree
from client_support import client_env, run
from pyrelle_harness import free_port, wait_until
from web_support import SITE, Answer, form


def make_certificate(directory, name):
    """A self-signed certificate for 127.0.0.1 and localhost: (cert, key)."""
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def fingerprint_of(cert):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


class TLSServer(BurnServer):
    def __init__(self, plain_logins=True, **config):
        self.plain_logins = plain_logins
        super().__init__(**config)

    def before_start(self):
        super().before_start()
        s = self.scratch
        self.cert, self.key = make_certificate(s.confdir, "server")
        self.other_cert, _ = make_certificate(s.confdir, "other")
        os.chmod(self.key, 0o600)
        self.tls_port = free_port()
        s.write_root_config(extra="tlsPortNo=%d\ntlsCertificateFile=%s\ntlsKeyFile=%s\nplainTextLogins=%s\n"
                            % (self.tls_port, self.cert, self.key, "on" if self.plain_logins else "off"))

    def tls(self, timeout=30.0):
        context = ssl.create_default_context(cafile=self.cert)
        raw = socket.create_connection(("127.0.0.1", self.tls_port), timeout=timeout)
        return context.wrap_socket(raw, server_hostname="127.0.0.1")


def exchange(sock, data):
    if data:
        sock.sendall(data)
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


class TLSBurnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TLSServer(drives=("cd",), httpDir=SITE)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def env(self, **extra):
        return client_env(None, PYRELLE_SERVER="127.0.0.1:%d" % self.server.tls_port, **extra)

    def test_a_burn_over_tls_with_verify_read_back(self):
        s = self.server
        # One file in a single putFile, one in pieces: both pass the encryption, not sendfile.
        files = {"readme.txt": b"over TLS\n", "big.bin": os.urandom(3 << 20),
                 "pieces.bin": os.urandom((4 << 20) + 4321)}
        src = os.path.join(s.scratch.dir, "tree-tls")
        make_tree(src, files)
        s.sim("insert", 0, "CD-R")
        r = run(["burn", src, "--verify", "--cafile", s.cert, "--json"], self.env())
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.event("result")["text"], "the disc is written and verified")
        self.assertEqual(iso_files(s.image(0)), files)
        self.assertIn("peerName <127.0.0.1> over TLS", s.daemon.output())
        s.sim("eject", 0)

    def test_the_certificate_is_checked(self):
        s = self.server
        home = client_env(None)["HOME"]
        env = self.env(HOME=home)
        # A CA file that does not vouch for it, a pin of another certificate,
        # and the system's store (which knows no self-signed one) without a
        # place to keep a first-use pin... refused, and nothing was sent.
        wrong_ca = run(["drives", "--cafile", s.other_cert], env)
        wrong_pin = run(["drives", "--fingerprint", fingerprint_of(s.other_cert)], env)
        self.assertEqual((wrong_ca.code, wrong_pin.code), (1, 1), (wrong_ca, wrong_pin))
        self.assertIn("is not trusted", wrong_ca.stderr)
        self.assertIn("not the pinned", wrong_pin.stderr)
        right_pin = run(["drives", "--fingerprint", fingerprint_of(s.cert).replace(":", "").lower(), "--json"], env)
        self.assertEqual(right_pin.code, 0, right_pin)
        # The status API is read over TLS too.
        drives = right_pin.event("drives")
        self.assertEqual((drives["status_missing"], [w["state"] for w in drives["status"]["writers"]]),
                         (None, ["free"]), drives)
        bad_pin = run(["drives", "--fingerprint", "12:34"], env)
        self.assertEqual(bad_pin.code, 2, bad_pin)

        # Trust on first use: the fingerprint printed and kept, then checked.
        first = run(["drives", "--tls"], env)
        self.assertEqual(first.code, 0, first)
        self.assertIn("fingerprint is %s" % fingerprint_of(s.cert), first.stderr)
        known = os.path.join(home, ".config", "pyrelle", "known_servers")
        with open(known) as f:
            self.assertEqual(f.read(), "127.0.0.1:%d %s\n" % (s.tls_port, fingerprint_of(s.cert)))
        self.assertEqual(os.stat(known).st_mode & 0o777, 0o600)
        again = run(["drives", "--tls"], env)
        self.assertEqual((again.code, again.stderr), (0, ""), again)
        with open(known, "w") as f:
            f.write("127.0.0.1:%d %s\n" % (s.tls_port, fingerprint_of(s.other_cert)))
        changed = run(["drives", "--tls"], env)
        self.assertEqual(changed.code, 1, changed)
        self.assertIn("not the pinned", changed.stderr)
        # The plain port does not speak TLS: a clear failure, no hang.
        plain = run(["drives", "--tls", "--server", "127.0.0.1:%d" % s.scratch.port, "--timeout", "5"], env)
        self.assertEqual(plain.code, 1, plain)

    def test_the_tls_port_survives_garbage_and_serves_afterwards(self):
        s = self.server
        import random
        rng = random.Random(26)
        samples = [b"", b"\x16\x03\x01\x00", b"GET / HTTP/1.0\r\n\r\n", b"PYRL\n", b"\x16\x03\x03\xff\xff" + b"A" * 300]
        samples += [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000))) for _ in range(40)]
        threads = lambda: len(os.listdir("/proc/%d/task" % s.daemon.proc.pid))
        before = threads()
        for data in samples:
            with socket.create_connection(("127.0.0.1", s.tls_port), timeout=15) as c:
                try:
                    c.sendall(data)
                    c.shutdown(socket.SHUT_WR)
                except OSError:
                    pass  # the server may close on the first bad record
                answer = exchange(c, b"")
                self.assertFalse(answer.startswith((b"HTTP/", b"INFO", b"OK")), (data[:40], answer[:80]))
        # A peer that stops in the middle of a handshake and one that
        # resets it leave no relay behind once they are gone.
        half = socket.create_connection(("127.0.0.1", s.tls_port), timeout=15)
        half.sendall(b"\x16\x03\x01\x02\x00\x01")
        half.close()
        self.assertTrue(wait_until(lambda: threads() <= before, 15), (threads(), before))
        # Still serving both protocols over TLS.
        with s.tls() as t:
            page = Answer(exchange(t, b"GET /status.html HTTP/1.0\r\n\r\n"))
        self.assertEqual(page.status, 200)
        self.assertIn("Pyrelle", page.text)
        with s.tls() as t:
            t.sendall(b"PYRL\n")
            greeting = b""
            while b"OK connected\n" not in greeting:
                chunk = t.recv(4096)
                self.assertTrue(chunk, greeting)
                greeting += chunk
        self.assertTrue(s.daemon.proc.poll() is None)


class PlainLoginsRefusedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TLSServer(plain_logins=False, httpDir=SITE)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_logins_only_over_tls(self):
        from pyrelle_client import NativeClient
        s = self.server
        with NativeClient("127.0.0.1", s.scratch.port, 30) as c:
            c.greeting()
            self.assertEqual(c.command("setProtocol 4").final, "OK ")
            # The account is made on the plain port: its password goes by mail.
            self.assertEqual(c.command("newAccount alice alice@example.org").final, "OK added")
            with open(os.path.join(s.maildir, "mail-alice@example.org")) as f:
                password = re.search(r"Password: ([A-Z]{8})", f.read()).group(1)
            for line in ("login alice %s" % password, "changePassword NEWPASSWD"):
                self.assertEqual(c.command(line).final,
                                 "ERR Passwords are accepted over TLS only (port %d)." % s.tls_port, line)
        # The password never reached a log line.
        self.assertNotIn(password, s.daemon.output())
        r = run(["sessions", "--user", "alice"], client_env(s.scratch.port, PYRELLE_PASSWORD=password))
        self.assertEqual(r.code, 1, r)
        self.assertIn("over TLS only", r.stderr)
        r = run(["sessions", "--user", "alice", "--cafile", s.cert],
                client_env(None, PYRELLE_SERVER="127.0.0.1:%d" % s.tls_port, PYRELLE_PASSWORD=password))
        self.assertEqual(r.code, 0, r)

    def test_editor_saves_only_over_tls(self):
        s = self.server
        with open(os.path.join(s.scratch.confdir, "password")) as f:
            password = f.read().strip()
        body = form([("showUsers", "off"), ("password", password)])
        post = ("POST /config/features.html HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body)).encode() + body
        with socket.create_connection(("127.0.0.1", s.scratch.port), timeout=30) as c:
            refused = Answer(exchange(c, post))
        self.assertEqual(refused.status, 403)
        self.assertIn("over TLS only, on port %d" % s.tls_port, refused.text)
        with open(s.scratch.config) as f:
            self.assertNotIn("showUsers=off", f.read())
        with s.tls() as t:
            saved = Answer(exchange(t, post))
        self.assertEqual(saved.status, 200)
        self.assertTrue(wait_until(lambda: "showUsers=off" in open(s.scratch.config).read(), 30))


class BadTLSSettingsTest(unittest.TestCase):
    def test_a_certificate_or_key_that_cannot_be_used_ends_the_start(self):
        from pyrelle_harness import Daemon, Scratch
        s = Scratch()
        self.addCleanup(s.cleanup)
        cert, key = make_certificate(s.confdir, "server")
        _, other_key = make_certificate(s.confdir, "other")
        s.write_config()
        for cert_file, key_file, named in ((cert, os.path.join(s.confdir, "missing.key"), "missing.key"),
                                           (cert, other_key, "other.key"), (key, key, "server.key")):
            s.write_root_config(extra="tlsPortNo=%d\ntlsCertificateFile=%s\ntlsKeyFile=%s\n"
                                % (free_port(), cert_file, key_file))
            d = Daemon(s)
            self.assertEqual(d.proc.wait(30), 1, d.output())
            d.stop()
            self.assertRegex(d.output(), r"Exception: TLS: cannot use \S*%s: " % re.escape(named))


if __name__ == "__main__":
    unittest.main()
