"""The predicted start of waiting jobs: on a paced virtual drive, after one
burn taught the server the drive's speed, two jobs queue behind a third;
the start the API, the page and the waiting clients (one of them the
command-line client) are told comes within a quarter of the real one. A
client that does not ask never sees the line."""
import json
import os
import subprocess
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
        # The last reply leaves before its drive is given back: wait for the queue to empty.
        self.assertTrue(wait_until(lambda: not self.drive()["queue"]["jobs"], 30), self.drive()["queue"])
        queue = self.drive()["queue"]
        self.assertEqual((queue["startsIn"], queue["jobs"]), (0, []))
        self.assertEqual(cells(request(self.port, "/status.html").text, "queue")[1:], [["nobody is waiting"]])

    def test_a_job_slower_than_measured_keeps_its_follower_waiting_a_while(self):
        # The drive is measured fast, then slowed: the holder runs well past
        # its estimate. Its follower is never told "now" while it waits, nor
        # more than the holder's whole time beyond its real start.
        # The first session of a disc is measured: a later one takes longer
        # still, which only makes the holder later.
        s = self.server
        s.sim("insert", 0, "CD-R")
        first, holder, follower = s.clients(3)
        for c in (first, holder, follower):
            self.addCleanup(c.close)
        size = 2 * 1024 * 1024
        s.sim("speed", 16)
        s.login(first, "first")
        self.assertEqual(first.command("newSession first").final, "OK ")
        upload_tree(first, {"first.bin": os.urandom(size)})
        began = time.monotonic()
        self.assertTrue(first.command("burnSession multi").ok)
        measured_time = time.monotonic() - began
        speeds = os.path.join(s.scratch.logdir, "speeds")

        def measured():
            if not os.path.exists(speeds):
                return False
            with open(speeds) as f:
                return "\tCD-R\t%d\t" % size in f.read()
        self.assertTrue(wait_until(measured, 10))

        s.sim("speed", 3)
        # The follower's own size does not matter here: a small one ends soon.
        for c, name, data in ((holder, "holder", os.urandom(size)), (follower, "follower", b"f")):
            s.login(c, name)
            self.assertEqual(c.command("newSession " + name).final, "OK ")
            upload_tree(c, {name + ".bin": data})
        self.assertTrue(follower.command("setShowStart").ok)
        watch = {c: Lines(c) for c in (holder, follower)}
        holder.send_line("burnSession multi")
        self.assertTrue(wait_until(lambda: self.drive()["state"] != "free", 15))
        held = time.monotonic()
        follower.send_line("burnSession multi")
        self.assertTrue(wait_until(lambda: len(self.drive()["queue"]["jobs"]) == 1, 10))

        samples = []

        def reserved():
            if watch[follower].first("HINT writer reserved") is not None:
                return True
            asked = time.monotonic()
            jobs = self.drive()["queue"]["jobs"]
            if jobs:
                samples.append((asked, time.monotonic(), jobs[0]["startsIn"]))
            return False
        self.assertTrue(wait_until(reserved, 60))
        for t in watch.values():
            t.join(60)
            self.assertTrue(t.lines and t.lines[-1][1].startswith("OK cdrecord"), t.lines[-6:])
        started = watch[follower].first("HINT writer reserved")[0]
        holder_took = started - held
        self.assertGreater(holder_took, 1.5 * measured_time, "the holder was not slower than measured")
        # The holder replies before it gives the drive back: what was read
        # well before its reply came was read while it held the drive.
        holder_done = watch[holder].lines[-1][0] - 0.2
        holding = [(a, p) for a, answered, p in samples if answered < holder_done]
        self.assertTrue([a for a, _ in holding if a - held > measured_time],
                        "no prediction was read while the holder was late")
        for t, predicted in holding:
            self.assertGreater(predicted, 0, "told 'now' %.1f s before the start" % (started - t))
            self.assertLessEqual(predicted, started - t + holder_took,
                                 "predicted %s s, started after %.1f s" % (predicted, started - t))
        # What the follower itself was told meanwhile is no "now" either.
        told = [int(l.split()[2]) for t, l in watch[follower].lines if l.startswith("HINT startsIn") and t < holder_done]
        self.assertTrue(told)
        self.assertNotIn(0, told)

class CopyForecast(unittest.TestCase):
    """A copy counts as a full disc until its source is read, then as long
    as the source: the job waiting behind it is told so."""

    def setUp(self):
        self.server = BurnServer(drives=("cd", "cd"), httpDir=SITE, copySupport="on", cdrdao="off",
                                 ejectOnDone="off", gracetime=2)
        self.addCleanup(self.server.stop)
        self.port = self.server.scratch.port

    def test_a_copy_takes_as_long_as_its_source(self):
        s = self.server
        src = os.path.join(s.scratch.dir, "master")
        make_tree(src, {"master.bin": os.urandom(600 * 1024)})
        image = os.path.join(s.scratch.dir, "master.iso")
        subprocess.run(["genisoimage", "-quiet", "-R", "-o", image, src], check=True)
        s.sim("insert", 0, "CD-R", "--image", image)
        s.sim("speed", 2)
        copier, follower = s.clients(2)
        for c in (copier, follower):
            self.addCleanup(c.close)
        s.login(copier, "copier")
        s.login(follower, "follower")
        self.assertEqual(follower.command("newSession follower").final, "OK ")
        upload_tree(follower, {"f.txt": b"f"})
        watch = Lines(copier)
        copier.send_line("burnCopy")
        self.assertTrue(wait_until(lambda: watch.first("INFO Please insert the master CD"), 15), watch.lines)
        follower_watch = Lines(follower)
        follower.send_line("burnSession")

        def waiting(drive):
            jobs = fetch(self.port, "/api/v1/status", "status")["drives"][drive]["queue"]["jobs"]
            return jobs[0]["startsIn"] if jobs else None
        self.assertTrue(wait_until(lambda: waiting(0) is not None and waiting(1) is not None, 10))
        # Both drives are the copy's, and nothing is known of its source yet.
        before = min(waiting(0), waiting(1))
        s.sim("close", 0)
        s.sim("insert", 1, "CD-R")

        def writing():
            return fetch(self.port, "/api/v1/status", "status")["drives"][1]["state"] == "writing"
        self.assertTrue(wait_until(writing, 15), watch.lines)
        after = [waiting(d) for d in (0, 1)]
        watch.join(60)
        self.assertTrue(watch.lines[-1][1].startswith("OK cdrecord"), watch.lines[-6:])
        # The follower gets a drive the copy left without a disc: it is given one.
        self.assertTrue(wait_until(lambda: follower_watch.first("INFO The writer No. "), 15), follower_watch.lines)
        drive = int(follower_watch.first("INFO The writer No. ")[1].split()[4]) - 1
        s.sim("insert", drive, "CD-R")
        follower_watch.join(60)
        self.assertTrue(follower_watch.lines[-1][1].startswith("OK cdrecord"), follower_watch.lines[-6:])
        # A whole CD takes minutes even at the rated speed; this source, seconds.
        self.assertGreater(before, 120)
        for seconds in after:
            if seconds is not None:
                self.assertLess(seconds, 30, after)
        self.assertNotEqual(after, [None, None])


if __name__ == "__main__":
    unittest.main()
