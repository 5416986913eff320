"""The machine-readable server: every answer of the JSON API validates
against docs/api-v1.schema.json (Debian's python3-jsonschema), and /metrics
parses with the Prometheus client's own parser. Run by the system's Python,
which has both."""
import json
import os
import re
import unittest

from pyrelle_harness import wait_until  # first: it puts the client on the path
import jsonschema
from prometheus_client.parser import text_string_to_metric_families

from burn_support import BurnServer, upload_tree
from web_support import SITE, cells, request

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "api-v1.schema.json")
with open(SCHEMA_PATH) as f:
    SCHEMA = json.load(f)
jsonschema.Draft202012Validator.check_schema(SCHEMA)

# The sessions log as an older run left it, oldest first: a Latin-1 user
# name that is no UTF-8, a result with quotes and a backslash, a line the
# status page skips too.
SESSIONS = (b"20260101 08:00:00 alice                00:00:01 00:02:00 1048576 S OK\n"
            b"20260102 09:30:00 M\xfcller               00:00:00 00:01:00 0 I Invalid_medium!\n"
            b"garbage line without a number\n"
            b"20260103 10:00:00 alice                00:00:02 00:03:00 2097152 C OK\n"
            b"20260104 23:59:59 bob                  00:00:00 00:00:10 0 S say_\"no\"\\_\x7f\n")


class LoggedServer(BurnServer):
    def before_start(self):
        with open(os.path.join(self.scratch.logdir, "sessions"), "wb") as f:
            f.write(SESSIONS)
        super().before_start()


def fetch(port, path, kind, code=200):
    """The answer's JSON, after checking its status, type, strict UTF-8 and schema."""
    a = request(port, path)
    assert a.status == code, (path, a.status_line, a.body[:300])
    assert a.headers["content-type"] == "application/json; charset=utf-8", a.headers
    assert int(a.headers["content-length"]) == len(a.body)
    doc = json.loads(a.body.decode("utf-8"), parse_constant=lambda c: (_ for _ in ()).throw(ValueError(c)))
    jsonschema.Draft202012Validator({"$ref": "#/$defs/" + kind, "$defs": SCHEMA["$defs"]}).validate(doc)
    return doc


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from pyrelle_harness import free_port
        cls.server = LoggedServer(drives=("cd", "cd"), httpDir=SITE, statusPortNo=free_port(), showUsers="on")
        cls.port = cls.server.scratch.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def status_port(self):
        with open(self.server.scratch.config) as f:
            return int(next(l for l in f if l.startswith("statusPortNo=")).split("=")[1])

    def test_status_on_both_ports_and_a_reserved_drive(self):
        for port in (self.port, self.status_port()):
            doc = fetch(port, "/api/v1/status", "status")
            self.assertEqual(doc["server"]["version"], "2.6.3")
            # The kit's mkisofs is no copy of the server's: the warning the page shows.
            self.assertEqual(doc["configuration"], {"state": "warning", "level": 80,
                                                    "problem": "The copy of mkisofs is not up to date"})
            self.assertIn(doc["configuration"]["problem"], request(port, "/status.html").text)
            self.assertEqual([(d["number"], d["state"], d["holder"]) for d in doc["drives"]],
                             [(1, "free", None), (2, "free", None)])
            self.assertEqual(doc["drives"][0]["capabilities"]["media"], ["CD-R", "CD-RW"])
            self.assertEqual(doc["drives"][0]["capabilities"]["speeds"]["CD-R"], 48)
        # HEAD answers the same head without the body.
        head = request(self.port, "/api/v1/status", method="HEAD")
        self.assertEqual((head.status, head.body), (200, b""))
        # A burn that waits for a disc holds drive 1: its holder's record shows.
        s = self.server
        s.sim("remove", 0)
        s.sim("remove", 1)
        c = s.clients(1)[0]
        self.addCleanup(c.close)
        s.login(c, "holder")
        self.assertEqual(c.command("newSession held").final, "OK ")
        upload_tree(c, {"a.txt": b"held"})
        self.assertTrue(c.command("setMedium CD-RW").ok)
        c.send_line("burnSession")

        def reserved():
            d = fetch(self.port, "/api/v1/status", "status")["drives"]
            return next((x for x in d if x["state"] == "reserved"), None)
        # The drive is reserved before the disc wait starts; the time left shows once it has.
        self.assertTrue(wait_until(lambda: (reserved() or {}).get("secondsLeft") is not None, 15))
        drive = reserved()
        self.assertEqual(drive["holder"], {"command": "burnSession", "medium": "CD-RW", "user": "holder",
                                           "host": drive["holder"]["host"]})
        self.assertIsNotNone(drive["holder"]["host"])
        self.assertLessEqual(drive["secondsLeft"], 60)
        self.assertEqual(drive["queue"]["length"], 1)
        c.close()
        self.assertTrue(wait_until(lambda: reserved() is None, 20))

    def test_burns_newest_first_filtered_and_paged(self):
        doc = fetch(self.port, "/api/v1/burns", "burns")
        self.assertEqual(doc["total"], 4)
        self.assertEqual([b["started"] for b in doc["burns"]],
                         ["2026-01-04T23:59:59", "2026-01-03T10:00:00", "2026-01-02T09:30:00", "2026-01-01T08:00:00"])
        self.assertEqual(doc["burns"][0]["result"], 'say_"no"\\_\x7f')
        self.assertEqual(doc["burns"][2]["user"], "M\ufffdller")
        self.assertEqual((doc["burns"][1]["kind"], doc["burns"][1]["ok"], doc["burns"][1]["bytes"]), ("copy", True, 2097152))
        cases = [
            ("?result=ok", ["2026-01-03T10:00:00", "2026-01-01T08:00:00"]),
            ("?result=failed", ["2026-01-04T23:59:59", "2026-01-02T09:30:00"]),
            ("?user=alice&result=ok&limit=1", ["2026-01-03T10:00:00"]),
            ("?user=alice&offset=1", ["2026-01-01T08:00:00"]),
            ("?since=2026-01-02&until=2026-01-03", ["2026-01-03T10:00:00", "2026-01-02T09:30:00"]),
            ("?until=2026-01-04T23:59:58", ["2026-01-03T10:00:00", "2026-01-02T09:30:00", "2026-01-01T08:00:00"]),
            ("?since=2026-01-04+23:59:59", ["2026-01-04T23:59:59"]),
            ("?limit=2&offset=1", ["2026-01-03T10:00:00", "2026-01-02T09:30:00"]),
            ("?offset=9", []),
            ("?user=M%FCller", ["2026-01-02T09:30:00"]),
        ]
        for query, started in cases:
            doc = fetch(self.port, "/api/v1/burns" + query, "burns")
            self.assertEqual([b["started"] for b in doc["burns"]], started, query)
        self.assertEqual(fetch(self.port, "/api/v1/burns?limit=2&offset=1", "burns")["total"], 4)
        for query in ("?limit=0", "?limit=501", "?offset=-1", "?result=maybe", "?since=2026-1-1", "?user=%zz", "?colour=red"):
            self.assertIn("error", fetch(self.port, "/api/v1/burns" + query, "error", 400), query)
        for path in ("/api/v2/status", "/api/v1/", "/api"):
            fetch(self.port, path, "error", 404)

    def test_store_counts_match_the_history(self):
        doc = fetch(self.port, "/api/v1/store", "store")
        # Two successful sessions in the log before the start.
        self.assertEqual(doc["sessions"], {"sinceStart": 0, "total": 2})
        # The same numbers as the status page's tables, whatever their words.
        page = request(self.port, "/status.html").text
        numbers = lambda table: [int(n) for row in cells(page, table) for c in row for n in re.findall(r"\d+", c)]
        self.assertEqual(numbers("connects")[-2:], [doc["projects"]["open"], doc["projects"]["max"]])
        self.assertEqual(numbers("store"), [doc["projects"]["total"], doc["projects"]["maxMBEach"],
                                            doc["space"]["usedMB"], doc["space"]["maxMB"]])



class Metrics(unittest.TestCase):
    def test_metrics_parse_and_count(self):
        s = BurnServer(drives=("cd", "cd"))
        self.addCleanup(s.stop)
        self.port = s.scratch.port
        request(self.port, "/no-such-page.html")
        c = s.clients(1)[0]
        self.addCleanup(c.close)
        s.login(c, "metric")
        self.assertEqual(c.command("newSession counted").final, "OK ")
        upload_tree(c, {"m.txt": b"m" * 4321})
        self.assertFalse(c.command("setCopies x").ok)
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        self.assertTrue(c.command("burnSession").ok)
        a = request(self.port, "/metrics")
        self.assertEqual(a.status, 200)
        self.assertTrue(a.headers["content-type"].startswith("text/plain; version=0.0.4"))
        families = {f.name: f for f in text_string_to_metric_families(a.body.decode("utf-8"))}
        value = lambda name, **labels: sum(x.value for x in families[name].samples
                                           if all(x.labels.get(k) == v for k, v in labels.items()))
        self.assertEqual(families["pyrelle_burns"].type, "counter")
        self.assertEqual(value("pyrelle_burns", result="ok", medium="CD-R", kind="data"), 1)
        self.assertGreater(value("pyrelle_written_bytes"), 4321)
        self.assertGreaterEqual(value("pyrelle_uploaded_bytes"), 4321)
        self.assertGreaterEqual(value("pyrelle_errors", kind="http", detail="404"), 1)
        self.assertGreaterEqual(value("pyrelle_errors", kind="command", detail="setCopies"), 1)
        self.assertGreaterEqual(value("pyrelle_connections"), 1)
        states = [(x.labels["drive"], x.labels["state"]) for x in families["pyrelle_drive_state"].samples if x.value == 1]
        self.assertEqual(len(states), 2, states)
        self.assertEqual(len(families["pyrelle_drive_queue_length"].samples), 2)


class Receipts(unittest.TestCase):
    def test_receipt_of_a_burn_and_its_member_in_the_burns(self):
        s = LoggedServer(drives=("cd", "cd"), httpDir=SITE)
        self.addCleanup(s.stop)
        self.port = s.scratch.port
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        c = s.clients(1)[0]
        self.addCleanup(c.close)
        s.login(c, "receipted")
        self.assertEqual(c.command("newSession receipted").final, "OK ")
        upload_tree(c, {"r.txt": b"r" * 5000, "d/\u00e9t\u00e9.txt": b"summer"})
        self.assertEqual(c.command("burnSession").final, "OK cdrecord success")
        burns = fetch(self.port, "/api/v1/burns?user=receipted", "burns")["burns"]
        self.assertEqual(len(burns), 1)
        doc = fetch(self.port, "/api/v1/burns/%s/receipt" % burns[0]["receipt"], "receipt")
        self.assertEqual((doc["id"], doc["kind"], doc["medium"], doc["complete"]),
                         (burns[0]["receipt"], "data", "CD-R", True))
        self.assertEqual([(f["path"], f["size"]) for f in doc["files"]], [("/d/\u00e9t\u00e9.txt", 6), ("/r.txt", 5000)])
        self.assertEqual((doc["fileCount"], doc["fileBytes"]), (2, 5006))
        self.assertEqual(doc["image"]["startBlock"], 0)
        # The seeded rows of an older run have none.
        self.assertEqual({b["receipt"] for b in fetch(self.port, "/api/v1/burns?user=alice", "burns")["burns"]}, {None})
        for path, code in (("/api/v1/burns/1-2-3/receipt", 404), ("/api/v1/burns/x/receipt", 404), ("/api/v1/burns//receipt", 404)):
            fetch(self.port, path, "error", code)


class HiddenUsers(unittest.TestCase):
    """With showUsers off the API tells no user names, as the page does."""

    def test_no_user_names_and_no_user_filter(self):
        s = LoggedServer(drives=("cd",), httpDir=SITE, showUsers="off")
        self.addCleanup(s.stop)
        doc = fetch(s.scratch.port, "/api/v1/burns", "burns")
        self.assertEqual({b["user"] for b in doc["burns"]}, {None})
        fetch(s.scratch.port, "/api/v1/burns?user=alice", "error", 403)
        # A receipt names the files of someone's disc.
        fetch(s.scratch.port, "/api/v1/burns/1-2-3/receipt", "error", 403)
        self.assertFalse(fetch(s.scratch.port, "/api/v1/status", "status")["server"]["showUsers"])


if __name__ == "__main__":
    unittest.main()
