"""The life of the daemon process: start without side effects, many clients
at once, an orderly end on SIGTERM, shortages of descriptors, fatal signals,
and the bound on web connections."""
import concurrent.futures
import os
import resource
import signal
import socket
import subprocess
import tempfile
import shutil
import time
import unittest

from pyrelle_harness import BIN, Daemon, Scratch, free_port, port_open, wait_until


def http_get(port, timeout=10.0):
    """The whole answer to one request, b"" when the server closed at once."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk
    finally:
        s.close()


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        self.scratch.cleanup()

    def start(self, preexec=None, **config):
        self.scratch.write_config(**dict(self.scratch.tool_lines(), **config))
        self.scratch.write_root_config()
        accounts = os.path.join(self.scratch.confdir, "accounts")
        open(accounts, "w").close()
        os.chmod(accounts, 0o600)
        d = Daemon(self.scratch)
        if preexec is not None:
            # The harness has no hook for limits: start again with one.
            d.proc.kill()
            d.proc.wait()
            d.proc = subprocess.Popen([BIN, "--fg", "--stdout"], stdout=d.out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, env=self.scratch.env(), cwd=self.scratch.dir,
                                      preexec_fn=preexec)
        self.daemons.append(d)
        self.assertTrue(d.wait_for_output("waiting for request..."), d.output())
        return d

    def terminate(self, d, within=8.0):
        start = time.time()
        d.proc.send_signal(signal.SIGTERM)
        status = d.proc.wait(within + 5)
        took = time.time() - start
        self.assertEqual(status, 0, d.output()[-3000:])
        self.assertLess(took, within)
        self.assertIn("sigTermHandler: preparing for termination", d.output())
        return took

    def test_help_and_unknown_arguments_touch_nothing(self):
        empty = tempfile.mkdtemp(prefix="pyrelle-empty-")
        try:
            env = dict(os.environ)
            env["PyrelleConfig"] = os.path.join(empty, "config")
            env["pidFile"] = os.path.join(empty, "Pyrelle.pid")
            for args, code in ((["--help"], 0), (["--version"], 0), (["--fg", "--bogus"], 2)):
                r = subprocess.run([BIN] + args, capture_output=True, text=True, timeout=10, env=env, cwd=empty)
                self.assertEqual(r.returncode, code, args)
                self.assertTrue((r.stdout + r.stderr).startswith("Pyrelle 2.6.3\n"), r)
                self.assertEqual(os.listdir(empty), [], args)
        finally:
            shutil.rmtree(empty, ignore_errors=True)

    def test_two_hundred_clients_at_once_then_sigterm(self):
        # The buffer counter reports every hundred live strings while lines
        # are written from many threads: the case that once hung the log.
        d = self.start(maxOpenConnections="250")
        count = 200

        def one(i):
            s = socket.create_connection(("127.0.0.1", self.scratch.port), timeout=60)
            f = s.makefile("rwb")
            try:
                greeting = []
                while True:
                    line = f.readline().decode()
                    if not line:
                        return ("no greeting", greeting)
                    greeting.append(line)
                    if line.startswith("OK") or line.startswith("ERR"):
                        break
                if not greeting[-1].startswith("OK"):
                    return ("refused", greeting)
                f.write(("system Linux client-%d\n" % i).encode())
                f.flush()
                answer = f.readline().decode()
                return (answer, s)
            except OSError as e:
                return ("error %s" % e, None)

        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            results = list(pool.map(one, range(count)))
        answers = [r[0] for r in results]
        self.assertEqual([a for a in answers if not a.startswith("OK")], [])
        self.assertEqual(len(answers), count)
        # All connected while the server is asked to end.
        self.terminate(d)
        for _, s in results:
            s.close()

    def test_sigterm_ends_connections_that_wait(self):
        d = self.start(maxOpenConnections="20")
        natives = d.natives(3)
        natives[0].command("system Linux waiting")
        # A web client that keeps the closing drain busy, and one that has
        # not spoken yet.
        web = socket.create_connection(("127.0.0.1", self.scratch.port), timeout=10)
        web.sendall(b"GET / HTTP/1.0\r\n\r\n")
        silent = socket.create_connection(("127.0.0.1", self.scratch.port), timeout=10)
        self.assertTrue(wait_until(lambda: d.output().count("accepted") >= 5), d.output())
        took = self.terminate(d)
        for c in natives:
            self.assertTrue(c.at_end(5))
        web.close()
        silent.close()
        self.assertLess(took, 6.0)

    # The undefined-behaviour checker reads /proc/self/maps to check a type
    # it meets for the first time; with no descriptor free it takes every
    # such object for a broken one and stops the daemon.
    @unittest.skipIf(os.environ.get("PYRELLE_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES"),
                     "the undefined-behaviour checker needs free descriptors")
    def test_accept_survives_a_shortage_of_descriptors(self):
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))
        d = self.start(preexec=low_limit, maxOpenConnections="100")
        held = []
        try:
            for _ in range(60):
                held.append(socket.create_connection(("127.0.0.1", self.scratch.port), timeout=5))
            self.assertTrue(wait_until(lambda: "Too many open files, retrying" in d.output(), 15), d.output())
            self.assertEqual(d.output().count("Too many open files, retrying"), 1)
        finally:
            for s in held:
                s.close()
        # Descriptors free again: the server serves, native and web alike.
        self.assertTrue(wait_until(lambda: http_get(self.scratch.port).startswith(b"HTTP/1.0 "), 30))
        client = d.native()
        self.assertTrue(client.greeting().ok)
        client.close()
        self.terminate(d)

    def test_fatal_signal_leaves_its_status(self):
        def no_core():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        d = self.start(preexec=no_core)
        d.proc.send_signal(signal.SIGSEGV)
        self.assertEqual(d.proc.wait(10), -signal.SIGSEGV)
        self.assertIn("sigSegvHandler: preparing for termination", d.output())

    def test_web_connections_beyond_the_limit_are_closed_at_once(self):
        # maxOpenConnections 1 allows 10 web connections; each is counted
        # until its closing drain ends.
        d = self.start(maxOpenConnections="1")
        held = []
        for _ in range(10):
            s = socket.create_connection(("127.0.0.1", self.scratch.port), timeout=10)
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.0 "))
            held.append(s)  # neither closed nor silent yet: the drain goes on
        start = time.time()
        self.assertEqual(http_get(self.scratch.port), b"")
        self.assertLess(time.time() - start, 3.0)
        for s in held:
            s.close()
        self.assertTrue(wait_until(lambda: http_get(self.scratch.port).startswith(b"HTTP/1.0 "), 10))
        self.terminate(d)

    def test_a_native_session_opened_with_pyrl_leaves_the_web_places(self):
        # maxOpenConnections 1 allows 10 web connections; a native session
        # reached through PYRL is native from then on and holds none of them.
        d = self.start(maxOpenConnections="1")
        native = socket.create_connection(("127.0.0.1", self.scratch.port), timeout=10)
        native.sendall(b"PYRL\n")
        greeting = b""
        while b"\nOK " not in greeting and not greeting.startswith(b"OK "):
            chunk = native.recv(4096)
            self.assertTrue(chunk, greeting)
            greeting += chunk
        held = []
        for _ in range(9):
            s = socket.create_connection(("127.0.0.1", self.scratch.port), timeout=10)
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.0 "))
            held.append(s)
        self.assertTrue(http_get(self.scratch.port).startswith(b"HTTP/1.0 "))
        native.sendall(b"noop\n")
        self.assertTrue(native.recv(4096).startswith(b"OK"))
        for s in held + [native]:
            s.close()
        self.terminate(d)

    def test_sigterm_ends_a_request_on_the_status_port(self):
        port = free_port()
        d = self.start(statusPortNo=str(port))
        self.assertTrue(wait_until(lambda: port_open(port), 10), d.output())
        # A request that never ends its header: the status thread waits in it.
        slow = socket.create_connection(("127.0.0.1", port), timeout=10)
        slow.sendall(b"GET / HTTP/1.0\r\n")
        time.sleep(0.5)
        self.terminate(d, within=5.0)
        self.assertEqual(slow.recv(4096), b"")
        slow.close()
        self.assertNotIn("still running", d.output())

    def test_old_log_switch_after_log_level_gives_level_four(self):
        d = self.start(logLevel="1", logVerbose="on")
        out = d.output()
        self.assertIn(" L4 waiting for request...", out)
        # Before the first read only level-1 lines are written.
        first_read = out.rindex("\n", 0, out.index("Reading config file"))
        self.assertNotRegex(out[:first_read], r" L[2-9] ")
        self.terminate(d)


if __name__ == "__main__":
    unittest.main()
