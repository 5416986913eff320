"""The demo of the README, run exactly as the README writes it from the top
of the source tree: it builds, starts the server in simulation mode in
scratch/ and prints where everything is; the README's steps then work
against it (greeting, status page, a new account whose mailed password
logs in, the burn command), and a changed PORT takes effect on the next
run."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.abspath(os.environ.get("PYRELLE_SOURCE_DIR",
                                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
sys.path.insert(0, os.path.join(SOURCE, "client"))
from pyrelle_harness import free_port, slurp, wait_until  # noqa: E402
from pyrelle_client import NativeClient, encode_argument  # noqa: E402

SCRATCH = os.path.join(SOURCE, "scratch")


def readme_commands():
    """The indented command lines of the README's set-up section."""
    text = slurp(os.path.join(SOURCE, "README.md"))
    section = text.split("## Set-up on a fresh Debian machine", 1)[1].split("\n## ", 1)[0]
    return [line[4:] for line in section.splitlines() if line.startswith("    ") and line.strip()]


def command_with(commands, word):
    found = [c for c in commands if word in c]
    if len(found) != 1:
        raise AssertionError("expected one README command with %r, found %r" % (word, found))
    return found[0]


class Demo:
    """One run of the README's start command with PORT set."""

    def __init__(self, command, port):
        self.port = port
        self.tls_port = free_port()
        self.out_path = tempfile.mktemp(prefix="pyrelle-demo-", suffix=".txt")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen(["bash", "-c", command], cwd=SOURCE, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True,
                                     env=dict(os.environ, PORT=str(port), TLSPORT=str(self.tls_port)))

    def output(self):
        return slurp(self.out_path)

    def wait_ready(self):
        banner = "Pyrelle runs in simulation mode on port %d" % self.port
        ok = wait_until(lambda: banner in self.output() or self.proc.poll() is not None, 600, 0.5)
        return ok and banner in self.output()

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()
        os.remove(self.out_path)


def can_be_root():
    if os.geteuid() == 0:
        return True
    return subprocess.run(["sudo", "-n", "true"], stdin=subprocess.DEVNULL, capture_output=True).returncode == 0 \
        if os.path.exists("/usr/bin/sudo") else False


@unittest.skipUnless(can_be_root(), "the demo needs root or sudo without a password")
class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.commands = readme_commands()
        cls.start = command_with(cls.commands, "scripts/demo.sh")
        cls.demo = Demo(cls.start, free_port())
        cls.ready = cls.demo.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.demo.stop()

    def setUp(self):
        self.assertTrue(self.ready, self.demo.output()[-5000:])

    def test_the_start_command_is_the_plain_one(self):
        # No sudo in front: a fresh Debian machine may have none; the script
        # uses it only when it needs it.
        self.assertEqual(self.start, "bash scripts/demo.sh")

    def test_the_server_greets_and_serves_the_status_page(self):
        port = self.demo.port
        with NativeClient("127.0.0.1", port) as c:
            self.assertEqual(c.greeting().final, "OK connected")
        self.assertIn("Status page:    http://127.0.0.1:%d/\n" % port, self.demo.output())
        self.assertIn("Editor:         http://127.0.0.1:%d/config/ " % port, self.demo.output())
        for path in ("/", "/config/"):
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
                head = s.recv(4096).decode("latin-1")
            self.assertRegex(head.split("\r\n", 1)[0], r"^HTTP/1\.[01] 200", path)

    def test_the_printed_editor_password_is_the_servers(self):
        password = slurp(os.path.join(SCRATCH, "etc", "password"))
        self.assertRegex(password, r"^[A-Z]{8}$")
        self.assertIn("password in scratch/etc/password: %s)" % password, self.demo.output())

    def test_the_printed_fingerprint_is_the_tls_ports_and_the_client_pins_it(self):
        m = re.search(r"SHA-256 fingerprint ([0-9A-F:]{95})\n", self.demo.output())
        self.assertTrue(m, self.demo.output())
        command = "client/bin/pyrelle drives --server 127.0.0.1:%d --fingerprint %s" % (self.demo.tls_port, m.group(1))
        self.assertIn(command, self.demo.output())
        r = subprocess.run(["bash", "-c", command], cwd=SOURCE, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=120, env=dict(os.environ, HOME=tempfile.mkdtemp()))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("PYRELLE", r.stdout)

    def test_a_new_accounts_mailed_password_logs_in(self):
        name = "demo%d" % os.getpid()
        address = "%s@example.org" % name
        box = os.path.join(SCRATCH, "mail", address)
        if os.path.exists(box):
            os.remove(box)
        with NativeClient("127.0.0.1", self.demo.port) as c:
            c.greeting()
            self.assertEqual(c.command("setProtocol 4").final, "OK ")
            self.assertEqual(c.command("newAccount %s %s" % (name, address)).final, "OK added")
            mail = slurp(box)
            m = re.fullmatch(r"Subject: Pyrelle Account\n\nUser: %s, Password: ([A-Z]{8})\n" % name, mail)
            self.assertTrue(m, mail)
            reply = c.command("login %s %s" % (name, encode_argument(m.group(1))))
            self.assertEqual(reply.final, "OK LOGIN completed")

    def test_the_readme_burn_command_writes_the_sample_to_a_virtual_disc(self):
        burn = command_with(self.commands, "scratch/sample")
        printed = [l.strip() for l in self.demo.output().splitlines() if "scratch/sample" in l and "&&" in l]
        self.assertEqual(printed, [burn.replace("12411", str(self.demo.port))])
        r = subprocess.run(["bash", "-c", burn.replace("12411", str(self.demo.port))], cwd=SOURCE,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        sim = os.path.join(SOURCE, "build", "demo", "helpers", "pyrelle-sim")
        env = dict(os.environ, PYRELLE_SIM_DIR=os.path.join(SCRATCH, "sim"))
        image = subprocess.run([sim, "image", "0"], env=env, capture_output=True, text=True, check=True).stdout.strip()
        listing = subprocess.run(["isoinfo", "-R", "-f", "-i", image], capture_output=True, text=True).stdout
        self.assertIn("/README.txt", listing)
        self.assertIn("/docs/protocol.md", listing)

    def test_zz_a_changed_port_takes_effect_on_the_next_run(self):
        type(self).demo.stop()
        second = Demo(self.start, free_port())
        type(self).demo = second
        self.assertTrue(second.wait_ready(), second.output()[-5000:])
        self.assertRegex(slurp(os.path.join(SCRATCH, "etc", "config")), r"(?m)^portNo=%d$" % second.port)
        with NativeClient("127.0.0.1", second.port) as c:
            self.assertEqual(c.greeting().final, "OK connected")


if __name__ == "__main__":
    unittest.main()
