"""Starts the real daemon in a scratch directory and talks to it over loopback.

The build passes the programs' locations in the environment:
PYRELLE_BIN (the daemon) and PYRELLE_HELPERS_DIR (simulation tools, helpers).
"""
import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ.get("PYRELLE_BIN", "Pyrelle")
HELPERS = os.environ.get("PYRELLE_HELPERS_DIR", "")

# The native test client lives at the top of the tree, beside the sources.
CLIENT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "client")
if CLIENT_DIR not in sys.path:
    sys.path.insert(0, CLIENT_DIR)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def slurp(path):
    """The text of a file, or "" when it does not exist."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def port_open(port):
    """Whether something listens on the local port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_until(predicate, timeout=10.0, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class NotifyListener:
    """The service manager's end of the notification protocol: a datagram
    socket that keeps every message the daemon sends, and the last STATUS=
    in a file (what systemctl show -p StatusText would print)."""

    def __init__(self, path):
        self.path = path
        self.status_file = path + ".status"
        open(self.status_file, "w").close()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        os.chmod(path, 0o777)  # the daemon sends as its user once it has dropped root
        self.received = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.receive, daemon=True)
        self.thread.start()

    def receive(self):
        while True:
            try:
                data = self.sock.recv(4096).decode()
            except OSError:
                return
            for line in data.splitlines():
                if line.startswith("STATUS="):
                    # Replaced whole: a reader (the unit's reload waits for the
                    # text to change) never sees the file empty in between.
                    with open(self.status_file + ".new", "w") as f:
                        f.write(line[len("STATUS="):] + "\n")
                    os.replace(self.status_file + ".new", self.status_file)
            with self.lock:
                self.received.append(data)

    def messages(self):
        with self.lock:
            return list(self.received)

    def count(self, line):
        return sum(line in m.splitlines() for m in self.messages())

    def wait_for(self, line, timeout):
        """The first message holding line, or None."""
        found = []
        wait_until(lambda: found.extend(m for m in self.messages() if line in m.splitlines()) or found, timeout)
        return found[0] if found else None

    def close(self):
        self.sock.close()
        if os.path.exists(self.path):
            os.remove(self.path)


class Scratch:
    """A configuration directory with home, log and spool directories."""

    def __init__(self, prefix="pyrelle-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.confdir = os.path.join(self.dir, "etc")
        self.home = os.path.join(self.dir, "home")
        self.logdir = os.path.join(self.dir, "log")
        self.spool = os.path.join(self.dir, "spool")
        self.export = os.path.join(self.dir, "export")
        self.simdir = os.path.join(self.dir, "sim")
        for d in (self.confdir, self.home, self.logdir, self.spool, self.export, self.simdir):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.config = os.path.join(self.confdir, "config")
        self.pidfile = os.path.join(self.dir, "Pyrelle.pid")
        self.port = free_port()

    def base_lines(self, **extra):
        lines = {
            "portNo": str(self.port),
            "homeDir": self.home,
            "logDir": self.logdir,
            "spoolDir": self.spool,
            "exportDir": self.export,
            "logLevel": "4",
            "simulation": "on",
        }
        lines.update(extra)
        return lines

    def tool_lines(self):
        """Tool items pointing at the built simulation kit and helpers, and
        at the system's mkisofs (the server runs mkisofs from its copy)."""
        mkisofs = shutil.which("mkisofs") or shutil.which("genisoimage") or "/usr/bin/mkisofs"
        lines = {"mkisofsInternalPath": mkisofs, "mkisofsPath": mkisofs,
                 "xorrisofsPath": shutil.which("xorrisofs") or "/usr/bin/xorrisofs"}
        if not HELPERS:
            return lines
        h = lambda name: os.path.join(HELPERS, name)
        lines.update({
            "cdrecordSimulationPath": h("cdrecord-dummy"),
            "cdrdaoSimulationPath": h("cdrdao-dummy"),
            "growisofsSimulationPath": h("growisofs-dummy"),
            "xorrisofsSimulationPath": h("xorrisofs-dummy"),
            "dvd+rw-formatSimulationPath": h("dvd+rw-format-dummy"),
            "dvd+rw-mediainfoSimulationPath": h("dvd+rw-mediainfo-dummy"),
            "verifySimulationPath": h("Pyrecheck-dummy"),
            "verifyPath": h("Pyrecheck"),
            "imageSumPath": h("Pyresum"),
            "rootGatePath": h("Pyrelift"),
            "setSchedulerPath": h("setScheduler"),
        })
        return lines

    def write_config(self, text=None, **extra):
        if text is None:
            text = "".join("%s=%s\n" % kv for kv in self.base_lines(**extra).items())
        with open(self.config, "w") as f:
            f.write(text)

    def write_root_config(self, user=None, group=None, extra=""):
        user = user or pwd.getpwuid(os.geteuid()).pw_name
        group = group or grp.getgrgid(os.getegid()).gr_name
        with open(self.config + "-root", "w") as f:
            f.write("user=%s\ngroup=%s\n%s" % (user, group, extra))

    def env(self):
        env = dict(os.environ)
        env["PyrelleConfig"] = self.config
        env["pidFile"] = self.pidfile
        env["PYRELLE_SIM_DIR"] = self.simdir
        return env

    def read_log(self):
        return slurp(os.path.join(self.logdir, "log"))

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def checked_env(env):
    """env for a daemon of the ThreadSanitizer build with its deadlock
    detector on, whatever TSAN_OPTIONS the caller set: two locks taken in
    both orders (docs/threads.md has the order) fail the test as a race does."""
    if os.environ.get("PYRELLE_SANITIZE") != "thread":
        return env
    env = dict(env)
    options = env.get("TSAN_OPTIONS", "")
    if "detect_deadlocks" not in options:
        env["TSAN_OPTIONS"] = (options + ":" if options else "") + "detect_deadlocks=1:second_deadlock_stack=1"
    return env


class Daemon:
    """One run of the daemon; output to stdout is collected in a file."""

    def __init__(self, scratch, args=("--fg", "--stdout"), env=None):
        self.scratch = scratch
        self.out_path = os.path.join(scratch.dir, "stdout-%d.txt" % time.time_ns())
        self.out = open(self.out_path, "w")
        env = dict(env or scratch.env())
        # The port listens before the start-up reload has read the
        # configuration; READY=1 says the reload is over, so a test that
        # changes a file after wait_listening no longer races that read.
        self.notify = None
        notify_path = os.path.join(scratch.dir, "ready-%d" % time.time_ns())
        if "NOTIFY_SOCKET" not in env and len(notify_path) < 100:
            self.notify = NotifyListener(notify_path)
            env["NOTIFY_SOCKET"] = notify_path
        self.proc = subprocess.Popen([BIN] + list(args), stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=checked_env(env), cwd=scratch.dir)

    def output(self):
        return slurp(self.out_path)

    def wait_for_output(self, text, timeout=10.0):
        return wait_until(lambda: text in self.output(), timeout)

    def wait_listening(self, timeout=15.0):
        """True once the port takes connections; when the daemon tells its
        readiness, also waits (within the same time) for READY=1 or its end."""
        deadline = time.monotonic() + timeout

        def attempt():
            try:
                s = socket.create_connection(("127.0.0.1", self.scratch.port), timeout=1)
                s.close()
                return True
            except OSError:
                return False
        if not wait_until(attempt, timeout, 0.1):
            return False
        if self.notify is not None:
            wait_until(lambda: self.proc.poll() is not None or self.notify.count("READY=1") > 0,
                       max(0.0, deadline - time.monotonic()), 0.02)
        return True

    def connect(self, timeout=10.0):
        return socket.create_connection(("127.0.0.1", self.scratch.port), timeout=timeout)

    def native(self, timeout=30.0):
        """A native client; its greeting arrives after the server's 10 s wait."""
        from pyrelle_client import NativeClient
        return NativeClient("127.0.0.1", self.scratch.port, timeout)

    def natives(self, count, timeout=30.0):
        """count native clients greeted in parallel (one 10 s wait for all).

        They connect one after the other with a short pause, so the server's
        short listen queue never overflows (a connection whose handshake the
        server dropped would wait for the kernel's retransmissions), and
        then all wait for their greetings at once."""
        import concurrent.futures
        clients = []
        for _ in range(count):
            clients.append(self.native(timeout))
            time.sleep(0.05)
        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            list(pool.map(lambda c: c.greeting(), clients))
        return clients

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        if self.notify is not None:
            self.notify.close()
        check_sanitizer_reports(self.output())
        return self.proc.returncode


# What the sanitizer builds print when they find a fault; the daemon's
# output is merged with its standard error.
SANITIZER_REPORTS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "runtime error:")


class SharedServer:
    """A test class's one server and its pool of greeted clients (set as
    cls.server and cls.pool in setUpClass): each test takes its own client."""

    @classmethod
    def tearDownClass(cls):
        for c in cls.pool:
            c.close()
        cls.server.stop()

    def pooled(self):
        c = self.pool.pop()
        self.addCleanup(c.close)
        return c

    def session_client(self, user):
        """A pooled client logged in as user, in a new session named after the test."""
        c = self.pooled()
        self.server.login(c, user)
        self.assertEqual(c.command("newSession %s" % self.id().rsplit(".", 1)[1][5:25]).final, "OK ")
        return c


def check_sanitizer_reports(output):
    """Fails the test that ran the daemon when a sanitizer reported."""
    for marker in SANITIZER_REPORTS:
        at = output.find(marker)
        if at >= 0:
            raise AssertionError("sanitizer report in the daemon's output:\n" + output[max(0, at - 200):at + 6000])
