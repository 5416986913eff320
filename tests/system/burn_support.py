"""Shared pieces of the burn tests: a daemon in simulation mode whose
mkisofs is the simulation kit's (so a second session can see the first),
the control of the virtual drives, and reading a written disc back with the
real isoinfo.
"""
import os
import re
import subprocess

from pyrelle_harness import HELPERS, wait_until
from session_support import Server

TIME = 1234567890


class BurnServer(Server):
    """A daemon with virtual drives; drives: the kinds of drives to create
    before it starts ("cd", "dvd"); extra settings as keyword arguments."""

    def __init__(self, drives=(), **config):
        self.drives = tuple(drives)
        settings = {"mkisofsInternalPath": os.path.join(HELPERS, "mkisofs-dummy"),
                    "ejectOnReservation": "off", "waitForCD": 1}
        settings.update(config)
        super().__init__(**settings)

    def before_start(self):
        if self.drives:
            self.sim("create", *self.drives)

    def sim(self, *args):
        """Runs pyrelle-sim on this server's drives; returns its output."""
        env = dict(os.environ, PYRELLE_SIM_DIR=self.scratch.simdir)
        done = subprocess.run([os.path.join(HELPERS, "pyrelle-sim")] + [str(a) for a in args],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise AssertionError("pyrelle-sim %s: %s" % (" ".join(map(str, args)), done.stdout))
        return done.stdout

    def empty_drives(self, *drives):
        """Each drive as a test starts it: no fault, no disc, tray closed."""
        for drive in drives:
            self.sim("fault", drive, "clear")
            self.sim("remove", drive)
            self.sim("close", drive)

    def image(self, drive=0):
        return self.sim("image", drive).strip()

    def writers_free(self):
        """True when the status API shows every writer free: a burn gives its
        drive back only after its usage record and eject."""
        from pyrelle.cli import server_status
        page, _ = server_status("127.0.0.1", self.scratch.port)
        return page is not None and bool(page["writers"]) and all(w["state"] == "free" for w in page["writers"])

    def session_log(self):
        return slurp_lines(os.path.join(self.scratch.logdir, "sessions"))

    def cdinfos(self):
        return slurp_lines(os.path.join(self.scratch.logdir, "CDinfos"))


def tool_runs(log, tool):
    """The argument lists of the runs of one tool (a program whose path ends
    in tool) that the daemon's log shows, in order."""
    runs, current = [], None
    for line in log.splitlines():
        m = re.search(r"L\d Process: <(.*)>$", line)
        if m:
            current = [] if m.group(1).endswith(tool) else None
            if current is not None:
                runs.append(current)
            continue
        m = re.search(r"L\d +\d+: <(.*)>$", line)
        if m and current is not None:
            current.append(m.group(1))
    return runs


def slurp_lines(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def make_tree(root, files):
    """files: name -> bytes. Returns the dict."""
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def upload_tree(client, files):
    """Uploads name -> bytes with protocol 4 names."""
    from pyrelle_client import encode_argument
    for name, data in sorted(files.items()):
        reply = client.upload("putFile %s %d 644 %d" % (encode_argument(name), len(data), TIME), data)
        assert reply.final == "OK file stored", (name, reply)


def iso_files(image, block=None):
    """name -> bytes of every file in the ISO 9660 volume (Rock Ridge names)."""
    base = ["isoinfo", "-R", "-i", image]
    if block is not None:
        base += ["-T", str(block)]
    listing = subprocess.run(base + ["-f"], check=True, stdout=subprocess.PIPE, text=True).stdout.split("\n")
    dirs = set()
    entries = [l for l in listing if l]
    for e in entries:
        parent = os.path.dirname(e)
        while parent not in ("", "/"):
            dirs.add(parent)
            parent = os.path.dirname(parent)
    out = {}
    for e in entries:
        if e in dirs:
            continue
        data = subprocess.run(base + ["-x", e], check=True, stdout=subprocess.PIPE).stdout
        out[e.lstrip("/")] = data
    return out


_LISTED = re.compile(rb"^(.)\S{9}\s+\d+\s+\d+\s+\d+\s+(\d+) \w{3} [ \d]\d \d{4} \[\s*(\d+) \d+\]  (.*) $")


def iso_files_listed(image):
    """The same as iso_files for a large single-session volume, from one
    listing: each file's extent and size as isoinfo prints them, its bytes
    read from the image (thousands of isoinfo -x would take minutes)."""
    listing = subprocess.run(["isoinfo", "-R", "-l", "-i", image], check=True, stdout=subprocess.PIPE).stdout
    out = {}
    directory = b""
    with open(image, "rb") as f:
        for line in listing.split(b"\n"):
            if line.startswith(b"Directory listing of "):
                directory = line[len(b"Directory listing of /"):]
                continue
            m = _LISTED.match(line)
            if m is None or m.group(1) == b"d":
                continue
            f.seek(int(m.group(3)) * 2048)
            out[os.fsdecode(directory + m.group(4))] = f.read(int(m.group(2)))
    return out


def iso_header(image, block=None):
    """The primary volume descriptor as isoinfo -d prints it."""
    args = ["isoinfo", "-d", "-i", image]
    if block is not None:
        args += ["-T", str(block)]
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, text=True).stdout


def wait_for(predicate, timeout=20.0):
    return wait_until(predicate, timeout, 0.1)


def read_until(client, predicate, limit=400):
    """Lines of client up to and including the first for which predicate holds."""
    lines = []
    for _ in range(limit):
        line = client.read_line()
        if line is None:
            break
        lines.append(line)
        if predicate(line):
            break
    return lines
