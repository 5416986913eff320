"""The predicted start of waiting jobs: on a paced virtual drive, after one
burn taught the server the drive's speed, two jobs queue behind a third;
the start the API, the page and the waiting clients (one of them the
command-line client) are told comes within a quarter of the real one. A
client that does not ask never sees the line."""
import json
import os
import threading
import time
import unittest

from pyrelle_harness import wait_until  # first: it puts the client on the path

from burn_support import BurnServer, make_tree, upload_tree
from client_support import client_env, start
from test_api import fetch
from web_support import SITE, cells, request

# A paced write of this size takes a few seconds, far more than what a burn
# does besides writing.
SPEED = 2
SIZE = 400 * 1024
TOLERANCE = 0.25


class Lines(threading.Thread):
    """Every line a client receives until its final reply, with the time it came."""

    def __init__(self, client):
        super().__init__(daemon=True)
        self.client = client
        self.lines = []
        self.start()

    def run(self):
        while True:
            line = self.client.read_line()
            if line is None:
                return
            self.lines.append((time.monotonic(), line))
            if line.startswith("OK cdrecord") or line.startswith("ERR"):
                return

    def first(self, prefix):
        return next(((t, l) for t, l in self.lines if l.startswith(prefix)), None)


class CommandLine(threading.Thread):
    """The events of `pyrelle burn --json` as Lines has them: its predicted
    start and reservation as the server's lines that made them, its result as
    a final line."""

    def __init__(self, proc):
        super().__init__(daemon=True)
        self.proc = proc
        self.lines = []
        self.said = None
        self.start()

    def run(self):
        for text in self.proc.stdout:
            if not text.startswith("{"):
                continue
            e = json.loads(text)
            now = time.monotonic()
            if e["event"] == "start":
                self.said = e["text"]
                self.lines.append((now, "HINT startsIn %d" % e["seconds"]))
            elif e["event"] == "reserved":
                self.lines.append((now, "HINT writer reserved"))
            elif e["event"] == "result":
                self.lines.append((now, ("OK cdrecord " if e["ok"] else "ERR ") + e["text"]))
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    first = Lines.first


class Forecast(unittest.TestCase):
    def setUp(self):
        self.server = BurnServer(drives=("cd",), httpDir=SITE, showUsers="on", ejectOnDone="off",
                                 maxOpenSessions=6, gracetime=2)
        self.addCleanup(self.server.stop)
        self.port = self.server.scratch.port

    def drive(self):
        return fetch(self.port, "/api/v1/status", "status")["drives"][0]

    def prepare(self, client, name, ask):
        self.server.login(client, name)
        self.assertEqual(client.command("newSession " + name).final, "OK ")
        upload_tree(client, {name + ".bin": os.urandom(SIZE)})
        if ask:
            self.assertTrue(client.command("setShowStart").ok)

    def test_two_waiting_jobs_start_when_predicted_and_only_who_asks_is_told(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        opener, first, holder, second, quiet = s.clients(5)
        for c in (opener, first, holder, second, quiet):
            self.addCleanup(c.close)
        # Free and idle: a job queued now starts at once.
        queue = self.drive()["queue"]
        self.assertEqual((queue["startsIn"], queue["jobs"]), (0, []))

        # Every burn adds a session to the same disc. A later session takes
        # longer than the first (the disc's table is read, the image made
        # after the last session): an unpaced small one opens the disc, then
        # a paced one of the jobs' size measures the drive.
        s.login(opener, "opener")
        self.assertEqual(opener.command("newSession opener").final, "OK ")
        upload_tree(opener, {"opener.txt": b"o"})
        self.assertTrue(opener.command("burnSession multi").ok)
        s.sim("speed", SPEED)
        self.prepare(first, "first", False)
        began = time.monotonic()
        self.assertTrue(first.command("burnSession multi").ok)
        paced = time.monotonic() - began
        self.assertGreater(paced, 2, "the write was not paced")
        # The drive is given back, and the measure kept, just after the reply.
        speeds = os.path.join(s.scratch.logdir, "speeds")

        def measured():
            with open(speeds) as f:
                return "\tCD-R\t%d\t" % SIZE in f.read()
        self.assertTrue(wait_until(measured, 10))

        self.prepare(holder, "holder", True)
        self.prepare(second, "second", True)
        self.prepare(quiet, "quiet", False)
        watch = {c: Lines(c) for c in (holder, second, quiet)}
        holder.send_line("burnSession multi")
        self.assertTrue(wait_until(lambda: self.drive()["state"] != "free", 15))
        second.send_line("burnSession multi")
        self.assertTrue(wait_until(lambda: len(self.drive()["queue"]["jobs"]) == 1, 10))
        # The third is the command-line client, anonymous.
        tree = os.path.join(s.scratch.dir, "third")
        make_tree(tree, {"third.bin": os.urandom(SIZE)})
        third = CommandLine(start(["burn", "--json", "--multi", tree], client_env(self.port)))
        self.addCleanup(third.proc.kill)
        watch[third] = third
        self.assertTrue(wait_until(lambda: len(self.drive()["queue"]["jobs"]) == 2, 20))
        asked = time.monotonic()
        queue = self.drive()["queue"]
        # One that does not ask waits behind them.
        quiet.send_line("burnSession multi")
        # The page shows the same jobs beside their ranks.
        rows = cells(request(self.port, "/status.html").text, "queue")[1:]
        anonymous = queue["jobs"][1]["user"]
        self.assertTrue(anonymous)
        self.assertEqual([r[:5] for r in rows[:2]], [["1", "1", "CD-R", "400 KB", "second"],
                                                     ["1", "2", "CD-R", "400 KB", anonymous]])
        for row, job in zip(rows, queue["jobs"]):
            self.assertRegex(row[5], r"^in about \d+ s$")
            self.assertLessEqual(abs(int(row[5].split()[2]) - job["startsIn"]), 2, (row, job))
        self.assertEqual([(j["rank"], j["medium"], j["bytes"], j["user"]) for j in queue["jobs"]],
                         [(1, "CD-R", SIZE, "second"), (2, "CD-R", SIZE, anonymous)])
        self.assertLess(queue["jobs"][0]["startsIn"], queue["jobs"][1]["startsIn"])
        self.assertGreater(queue["startsIn"], queue["jobs"][1]["startsIn"])

        for t in watch.values():
            t.join(120)
        for t in watch.values():
            self.assertTrue(t.lines and t.lines[-1][1].startswith("OK cdrecord"), t.lines[-6:])
        # The command-line client says it as one would.
        said = third.first("HINT startsIn")[1]
        self.assertRegex(third.said, r"^starts in about \d+ s$")
        self.assertEqual(third.said, "starts in about %s s" % said.split()[2])
        # The holder never waited, so it was told nothing.
        self.assertIsNone(watch[holder].first("HINT startsIn"))
        for rank, c in ((1, second), (2, third)):
            started = watch[c].first("HINT writer reserved")[0]
            told_at, line = watch[c].first("HINT startsIn")
            told = int(line.split()[2])
            for predicted, real in ((queue["jobs"][rank - 1]["startsIn"], started - asked), (told, started - told_at)):
                self.assertLessEqual(abs(predicted - real), TOLERANCE * real,
                                     "rank %d: predicted %s s, started after %.1f s (a burn took %.1f s)"
                                     % (rank, predicted, real, paced))

        lines = [l for _, l in watch[quiet].lines]
        self.assertIn("HINT rank 1", lines)
        self.assertFalse([l for l in lines if "startsIn" in l], lines)
        queue = self.drive()["queue"]
        self.assertEqual((queue["startsIn"], queue["jobs"]), (0, []))
        self.assertEqual(cells(request(self.port, "/status.html").text, "queue")[1:], [["nobody is waiting"]])


if __name__ == "__main__":
    unittest.main()
