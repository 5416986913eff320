"""The command-line client with several servers: the choice of the server
whose drive for the medium starts soonest (a table of status answers, new
servers that predict the start and older ones that do not), the list of
servers in the configuration, and two daemons, one busy: a burn goes to the
idle one, and past a server that cannot be reached to the next."""
import json
import os
import socket
import subprocess
import tempfile
import threading
import unittest

from pyrelle_harness import free_port, wait_until  # first: it puts the client on the path
from pyrelle import config, servers  # noqa: E402
from pyrelle.cli import server_status  # noqa: E402

from burn_support import BurnServer, iso_files, make_tree
from client_support import client_env, run
from test_client_burn import Live
from web_support import SITE

HERE = os.path.dirname(os.path.abspath(__file__))

SPEEDS = {"CD": 16, "CD-R": 48, "CD-RW": 32, "DVD": 0, "DVD-R": 0, "DVD-RW": 0, "DVD+R": 0, "DVD+RW": 0}
DVD_SPEEDS = dict(SPEEDS, DVD=8, **{"DVD-R": 8, "DVD-RW": 4, "DVD+R": 8, "DVD+RW": 4})


def drive(number=1, state="free", length=0, dvd=False, **queue):
    """A drive as the status API shows it; queue: startsIn and jobs, when the server tells them."""
    media = ["CD-R", "CD-RW"] + (["DVD-R", "DVD-RW", "DVD+R", "DVD+RW"] if dvd else [])
    return {"number": number, "name": "PYRELLE 52MAX 1.00",
            "capabilities": {"media": media, "speeds": DVD_SPEEDS if dvd else SPEEDS},
            "state": state, "percent": None, "fifo": 100, "secondsLeft": None, "holder": None,
            "queue": dict(queue, length=length)}


def status(*drives):
    return {"api": 1, "drives": list(drives)}


class ChooserTest(unittest.TestCase):
    def test_the_server_that_starts_soonest_comes_first(self):
        busy = drive(state="writing", length=1)
        cases = [
            # (what, [(server, status or None)], medium, expected order)
            ("predicted starts", [("a", status(drive(startsIn=300, length=1))),
                                  ("b", status(drive(startsIn=40, length=1)))], "CD-R", ["b", "a"]),
            ("a free drive beats a busy one, old servers", [("a", status(busy)), ("b", status(drive()))],
             "CD-R", ["b", "a"]),
            ("the shorter queue of two busy old servers", [("a", status(drive(state="writing", length=3))),
                                                           ("b", status(busy))], "CD-R", ["b", "a"]),
            ("a busy drive after a free one with a queue", [("a", status(busy)),
                                                            ("b", status(drive(length=2)))], "CD-R", ["b", "a"]),
            ("the best drive of a server counts", [("a", status(drive(startsIn=60, length=1))),
                                                   ("b", status(busy, drive(2, startsIn=0)))], "CD-R", ["b", "a"]),
            ("ties keep the user's order", [("a", status(drive())), ("b", status(drive(startsIn=0)))], "CD-R",
             ["a", "b"]),
            ("a known start beats an unknown one", [("a", status(drive(state="writing", length=1, startsIn=None))),
                                                    ("b", status(drive(startsIn=900, length=2)))], "CD-R",
             ["b", "a"]),
            ("a free drive without a prediction starts at once", [("a", status(drive(startsIn=5, length=1))),
                                                                  ("b", status(drive(startsIn=None)))], "CD-R",
             ["b", "a"]),
            ("on equal predictions a free drive beats one whose holder waits for a disc",
             [("a", status(drive(state="reserved", startsIn=0))), ("b", status(drive(startsIn=0)))], "CD-R",
             ["b", "a"]),
            ("only drives that write the medium", [("a", status(drive())),
                                                   ("b", status(drive(state="writing", length=1, dvd=True)))],
             "DVD+R", ["b", "a"]),
            ("a drive for the medium beats a free one without it", [("a", status(drive(2))),
                                                                    ("b", status(busy, drive(3, dvd=True,
                                                                                            state="reading",
                                                                                            length=2)))],
             "DVD-R", ["b", "a"]),
            ("a blank takes any rewritable writer", [("a", status(busy)), ("b", status(drive(dvd=True)))], None,
             ["b", "a"]),
        ]
        for what, given, medium, expected in cases:
            with self.subTest(what):
                order = servers.choose([(w, doc, None if doc else "Connection refused") for w, doc in given],
                                       medium)
                self.assertEqual([c.where for c in order], expected)

    def test_unreachable_and_unsuitable_servers_go_last(self):
        order = servers.choose([("a", None, "timed out"), ("b", status(drive()), None),
                                ("c", status(drive(dvd=True, state="writing", length=1)), None)], "DVD+R")
        self.assertEqual([c.where for c in order], ["c", "a", "b"])
        self.assertEqual([c.summary for c in order],
                         ["drive 1 busy, 1 in its queue, start unknown", "no status (timed out)",
                          "no drive for DVD+R"])

    def test_the_line_that_says_where_and_why(self):
        order = servers.choose([("a:1", status(drive(state="writing", startsIn=250, length=1)), None),
                                ("b:2", status(drive(state="writing", length=1), drive(2, startsIn=0)), None),
                                ("c:3", None, "Connection refused")], "CD-R")
        self.assertEqual(servers.choice_line(order),
                         "chose b:2 (drive 2 starts at once); a:1: drive 1 starts in about 4 min; "
                         "c:3: no status (Connection refused)")
        for seconds, words in ((0, "at once"), (0.4, "at once"), (30, "in about 30 s"), (89, "in about 89 s"),
                               (150, "in about 2 min"), (3600, "in about 60 min"), (9000, "in about 2.5 h")):
            self.assertEqual(servers.about(seconds), words, seconds)

    def test_a_drive_that_writes_the_medium(self):
        cd, dvd = drive(), drive(dvd=True)
        no_list = dict(dvd, capabilities={"media": [], "speeds": DVD_SPEEDS})   # speeds alone tell it too
        for d, medium, expected in ((cd, "CD-R", True), (cd, "DVD-R", False), (cd, None, True),
                                    (dvd, "DVD+RW", True), (no_list, "DVD+R", True), (no_list, "CD-R", True),
                                    (dict(cd, capabilities={"media": ["CD-R"], "speeds": dict(SPEEDS, **{
                                        "CD-RW": 0})}), None, False)):
            self.assertEqual(servers.writes(d, medium), expected, (d["capabilities"], medium))


class ServerListTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.path = os.path.join(self.dir, "config")

    def tearDown(self):
        __import__("shutil").rmtree(self.dir)

    def test_several_servers_from_the_options_the_environment_and_the_file(self):
        with open(self.path, "w") as f:
            f.write("server = one, two:5000 ,[::1]:6000\n")
        s = config.resolve(config_path=self.path, env={})
        self.assertEqual(s.servers, [("one", 12411), ("two", 5000), ("::1", 6000)])
        self.assertEqual((s.host, s.port), ("one", 12411))
        s = config.resolve(config_path=self.path, env={"PYRELLE_SERVER": "x:1,y"})
        self.assertEqual(s.servers, [("x", 1), ("y", 12411)])
        s = config.resolve(server="a,b:7,a", port=9, config_path=self.path, env={})
        self.assertEqual(s.servers, [("a", 9), ("b", 9)])
        self.assertEqual(config.resolve(server="solo:3", config_path=self.path, env={}).servers, [("solo", 3)])
        for bad in ("a,,b", "a,", "a,b:x"):
            with self.assertRaises(config.ConfigError, msg=bad):
                config.resolve(server=bad, config_path=self.path, env={})

    def test_the_completion_offers_the_files_servers(self):
        script = os.path.join(HERE, "..", "..", "client", "completion", "pyrelle")
        prog = ('_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; '
                'words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }\n'
                'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _pyrelle; '
                'printf "%s\\n" "${COMPREPLY[@]}"')
        for text, word, expected in (("server = one, two:5000\n", "", {"one,two:5000", "one", "two:5000"}),
                                     ("server = one, two:5000\n", "t", {"two:5000"}),
                                     ("user = u\n", "", set())):
            with open(self.path, "w") as f:
                f.write(text)
            r = subprocess.run(["bash", "-c", prog, "bash", script, "pyrelle", "burn", "--server", word],
                               capture_output=True, text=True, env=dict(os.environ, PYRELLE_CONFIG=self.path))
            self.assertEqual(r.stderr, "")
            self.assertEqual(set(r.stdout.split()), expected, text)


class AnswersThenFails:
    """A server whose status API says its drive is free and which then
    cannot be reached: it stops listening (refused), or takes connections
    and never greets (silent). The client chooses it and must move on."""

    def __init__(self, then):
        self.then = then
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.settimeout(10)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                request += chunk
            body = json.dumps(status(drive(startsIn=0))).encode()
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))
        if self.then == "silent":
            try:
                while True:
                    self.held.append(self.sock.accept()[0])
            except OSError:
                pass
        self.close()

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


class TwoServersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.busy = BurnServer(drives=("cd",), waitForCD=5, httpDir=SITE)
        try:
            cls.idle = BurnServer(drives=("cd",), waitForCD=5, httpDir=SITE)
        except BaseException:
            cls.busy.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.idle.stop()
        cls.busy.stop()

    def where(self, server):
        return "127.0.0.1:%d" % server.scratch.port

    def tree(self, name):
        files = {"%s.txt" % name: name.encode() * 100}
        make_tree(os.path.join(self.idle.scratch.dir, name), files)
        return os.path.join(self.idle.scratch.dir, name), files

    def drive_state(self, server):
        page, _ = server_status("127.0.0.1", server.scratch.port)
        return page["writers"][0]["state"] if page else ""

    def burn_on_idle(self, name, first, *options):
        """A burn with first and then the idle server; returns the run."""
        src, files = self.tree(name)
        self.idle.sim("insert", 0, "CD-R")
        r = run(["burn", src, "--server", "%s,%s" % (first, self.where(self.idle)), "--json"] + list(options),
                client_env())
        self.assertEqual(r.code, 0, r)
        self.assertEqual(iso_files(self.idle.image(0)), files)
        self.assertTrue(wait_until(lambda: self.drive_state(self.idle) == "free", 30))
        return r

    def test_a_burn_goes_to_the_idle_server(self):
        self.busy.sim("remove", 0)
        src, _ = self.tree("waiting")
        waiting = Live(["burn", src, "--server", self.where(self.busy)], client_env())
        self.addCleanup(waiting.kill)
        waiting.wait_for("reserved")
        self.assertTrue(wait_until(lambda: self.drive_state(self.busy).startswith("reserved"), 30),
                        self.drive_state(self.busy))

        r = self.burn_on_idle("to-idle", self.where(self.busy))
        chosen = r.event("server")
        self.assertEqual(chosen["server"], self.where(self.idle), chosen)
        self.assertEqual([s["server"] for s in chosen["servers"]], [self.where(self.idle), self.where(self.busy)])
        self.assertTrue(chosen["text"].startswith("chose %s (drive 1 starts at once); %s: drive 1 "
                                                  % (self.where(self.idle), self.where(self.busy))), chosen)
        self.assertEqual(r.event("connected")["server"], self.where(self.idle))
        # The waiting burn still holds the busy server's drive.
        self.assertTrue(self.drive_state(self.busy).startswith("reserved"), self.drive_state(self.busy))
        waiting.interrupt()
        self.assertNotEqual(waiting.finish(60), 0)

    def test_past_a_server_that_cannot_be_reached(self):
        dead = "127.0.0.1:%d" % free_port()
        with self.subTest("no status: the other first"):
            r = self.burn_on_idle("past-dead", dead)
            self.assertEqual(r.event("server")["servers"][1]["server"], dead)
            self.assertIn("no status", r.event("server")["servers"][1]["summary"])
        for then, why in (("refused", "Connection refused"), ("silent", "no greeting within")):
            with self.subTest("chosen, then %s: the next" % then):
                fake = AnswersThenFails(then)
                self.addCleanup(fake.close)
                # PYRL only: a silent server is given up after the client's wait for the greeting.
                r = self.burn_on_idle("past-" + then, "127.0.0.1:%d" % fake.port, "--connect", "pyrl")
                self.assertEqual(r.event("server")["server"], "127.0.0.1:%d" % fake.port)
                warning = r.event("warning")
                self.assertEqual(warning["server"], "127.0.0.1:%d" % fake.port, r)
                self.assertIn(why, warning["text"])
                self.assertTrue(warning["text"].endswith("; trying %s" % self.where(self.idle)), warning)
                self.assertEqual(r.event("connected")["server"], self.where(self.idle))
        with self.subTest("none reachable"):
            r = run(["burn", self.tree("nowhere")[0], "--server", "%s,127.0.0.1:%d" % (dead, free_port()),
                     "--json"], client_env())
            self.assertEqual(r.code, 1, r)
            self.assertIn("cannot connect", r.event("result")["text"])

    def test_drives_lists_every_server(self):
        r = run(["drives", "--server", "%s,%s" % (self.where(self.busy), self.where(self.idle)), "--json"],
                client_env())
        self.assertEqual(r.code, 0, r)
        self.assertEqual([e["server"] for e in r.events() if e["event"] == "drives"],
                         [self.where(self.busy), self.where(self.idle)])
        dead = "127.0.0.1:%d" % free_port()
        r = run(["drives", "--server", "%s,%s" % (dead, self.where(self.idle))], client_env())
        self.assertEqual(r.code, 1, r)
        self.assertIn(self.where(self.idle) + ": Pyrelle", r.stdout)
        self.assertIn("warning: cannot connect to %s" % dead, r.stderr)

    def test_commands_of_one_server_use_the_first(self):
        dead = "127.0.0.1:%d" % free_port()
        r = run(["sessions", "--server", "%s,%s" % (self.where(self.idle), dead), "--json"], client_env())
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.event("server"), dict(r.event("server"), server=self.where(self.idle), chosen="first"))
        self.assertEqual(r.event("sessions")["sessions"], [])
        # Another server's sessions are not these: no trying the next.
        r = run(["sessions", "--server", "%s,%s" % (dead, self.where(self.idle)), "--json"], client_env())
        self.assertEqual(r.code, 1, r)
        self.assertIsNone(r.event("connected"), r)


if __name__ == "__main__":
    unittest.main()
