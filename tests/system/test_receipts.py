"""The receipt of every disc: a data CD's image length and SHA-256 and the
manifest of its files, sent by getReceipt, kept with the usage records and
served by the API, match what isoinfo reads back from the virtual disc; the
verify step reads exactly the image's length; `pyrelle check` finds a
flipped byte. DVD and BD data discs, whose image growisofs builds itself,
get the image's sum from the sum helper standing in for the builder, first
and added sessions alike; without the helper the burn goes on unsummed.
"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import unittest

from pyrelle_harness import HELPERS, SharedServer
from burn_support import BurnServer, iso_files, upload_tree, wait_for
from web_support import SITE, request

CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "client", "bin", "pyrelle")


def receipt_lines(reply):
    """getReceipt's lines as (word, rest...) tuples."""
    return [tuple(l.split(" ")[1:]) for l in reply.lines if l.startswith("RECEIPT ")]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def check(disc, receipt):
    return subprocess.run([sys.executable, CLIENT, "check", disc, receipt], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


class ReceiptTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("cd", "cd"), httpDir=SITE, showUsers="on")
        cls.pool = cls.server.clients(4)

    def client(self):
        return self.session_client("keeper")

    def test_a_data_cd_matches_its_receipt_and_a_flipped_byte_fails_the_check(self):
        s = self.server
        s.sim("insert", 0, "CD-R")
        c = self.client()
        self.assertEqual(c.command("getReceipt").final, "ERR no receipt")
        files = {"readme.txt": b"the receipt's disc\n", "deep/er/data.bin": os.urandom(300001),
                 "empty": b"", "with blank.txt": b"y" * 4097}
        upload_tree(c, files)
        for line in ("setRockRidge", "setVerify"):
            self.assertTrue(c.command(line).ok, line)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        # The verify step read the receipt's bytes alone, and they matched.
        self.assertTrue(any(l.startswith("Pyrecheck verify OK: receipt's ") for l in reply.lines), reply)

        got = c.command("getReceipt")
        self.assertEqual(got.final, "OK receipt complete", got)
        lines = receipt_lines(got)
        words = {l[0]: l[1:] for l in lines if l[0] != "file"}
        bytes_, digest, start = int(words["image"][0]), words["image"][1], int(words["image"][2])
        self.assertEqual(words["kind"], ("data", "CD-R"))
        self.assertEqual(start, 0)
        manifest = {l[3]: (int(l[1]), l[2]) for l in lines if l[0] == "file"}
        # The names are protocol-encoded words: the blank is escaped.
        self.assertEqual(sorted(manifest), sorted("/" + n.replace(" ", "%20") for n in files))

        disc = s.image(0)
        read_back = iso_files(disc)
        self.assertEqual(read_back, files)
        for name, data in read_back.items():
            self.assertEqual(manifest["/" + name.replace(" ", "%20")], (len(data), sha256(data)), name)
        with open(disc, "rb") as f:
            written = f.read()
        self.assertEqual(bytes_ % 2048, 0)
        self.assertEqual(sha256(written[start * 2048:start * 2048 + bytes_]), digest)

        # Kept with the usage records and served by the API.
        burns = json.loads(request(s.scratch.port, "/api/v1/burns?limit=1").body)
        rid = burns["burns"][0]["receipt"]
        self.assertEqual(rid, words["id"][0])
        served = json.loads(request(s.scratch.port, "/api/v1/burns/%s/receipt" % rid).body)
        self.assertEqual((served["image"]["bytes"], served["image"]["sha256"]), (bytes_, digest))
        self.assertEqual({e["path"]: (e["size"], e["sha256"]) for e in served["files"]},
                         {"/" + n: (len(d), sha256(d)) for n, d in files.items()})

        # pyrelle check: the disc passes, and so does a disc with the drive's
        # padding after the image, whatever the padding holds; a byte
        # flipped inside the image fails.
        saved = os.path.join(s.scratch.dir, "receipt.json")
        with open(saved, "w") as f:
            json.dump(served, f)
        done = check(disc, saved)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("matches the receipt", done.stdout)
        padded = written[:start * 2048 + bytes_] + b"\xa5" * (2048 * 150)
        for offset, code in ((bytes_ // 2, 4), (bytes_ - 1, 4), (0, 4), (bytes_ + 10, 0), (len(padded) - 1, 0)):
            bad = bytearray(padded)
            bad[offset] ^= 0x20
            path = os.path.join(s.scratch.dir, "flipped.img")
            with open(path, "wb") as f:
                f.write(bad)
            done = check(path, saved)
            self.assertEqual(done.returncode, code, (offset, done.stdout))
        # A disc that ends inside the image fails too.
        with open(path, "wb") as f:
            f.write(written[:bytes_ - 2048])
        self.assertEqual(check(path, saved).returncode, 4)

    def test_an_image_track_gets_the_file_as_its_image_and_a_dummy_run_none(self):
        s = self.server
        s.sim("insert", 1, "CD-R")
        s.sim("insert", 0, "CD-R")
        image = os.urandom(2048 * 40)
        c = self.client()
        self.assertEqual(c.upload("putTrack iso %d" % len(image), image).final, "OK file stored")
        self.assertTrue(c.command("setVerify").ok)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply)
        self.assertIn("Pyrecheck verify OK: receipt's %d bytes, 0 MB compared" % len(image), reply.lines)
        lines = receipt_lines(c.command("getReceipt"))
        self.assertIn(("kind", "image", "CD-R"), lines)
        self.assertIn(("image", str(len(image)), sha256(image), "0"), lines)
        self.assertEqual([l for l in lines if l[0] == "file"], [])

        # With the laser off nothing is written that a receipt could vouch for.
        self.assertTrue(wait_for(s.writers_free, 20))
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        c = self.client()
        upload_tree(c, {"dummy.txt": b"not written"})
        self.assertTrue(c.command("setLaserOff").ok)
        self.assertEqual(c.command("burnSession").final, "OK cdrecord success")
        self.assertEqual(c.command("getReceipt").final, "ERR no receipt")

    def test_the_client_saves_the_receipt_of_its_burn_and_fetches_it_again(self):
        from client_support import client_env, run
        s = self.server
        self.assertTrue(wait_for(s.writers_free, 20))
        s.sim("insert", 0, "CD-R")
        s.sim("insert", 1, "CD-R")
        tree = os.path.join(s.scratch.dir, "client-tree")
        os.makedirs(os.path.join(tree, "sub"))
        with open(os.path.join(tree, "sub", "n\u00e4me 100%.txt"), "wb") as f:
            f.write(b"percent and umlaut\n")
        saved = os.path.join(s.scratch.dir, "client.receipt")
        env = client_env(s.scratch.port)
        done = run(["burn", tree, "--receipt", saved], env)
        self.assertEqual(done.code, 0, done)
        self.assertRegex(done.stdout, r"receipt [0-9-]+: image [0-9]+ bytes, sha256 [0-9a-f]{64}; 1 files")
        with open(saved) as f:
            doc = json.load(f)
        self.assertEqual([(e["path"], e["size"]) for e in doc["files"]], [("/sub/n\u00e4me 100%.txt", 19)])
        self.assertEqual(doc["files"][0]["sha256"], sha256(b"percent and umlaut\n"))
        drive = 0 if "tray open" in s.sim("status", 0) else 1
        done = check(s.image(drive), saved)
        self.assertEqual(done.returncode, 0, done.stdout)
        # The same receipt again from the API, saved by pyrelle receipt.
        again = os.path.join(s.scratch.dir, "again.receipt")
        done = run(["receipt", doc["id"], "-o", again], env)
        self.assertEqual(done.code, 0, done)
        self.assertIn("  files: 1, 19 bytes", done.stdout)
        with open(again) as f:
            self.assertEqual(json.load(f), doc)
        self.assertEqual(run(["receipt", "1-2-3"], env).code, 4)


def receipt_image(c):
    """(bytes, sha256, start block) of the connection's last receipt, or None."""
    got = c.command("getReceipt")
    assert got.final == "OK receipt complete", got
    for l in receipt_lines(got):
        if l[0] == "image":
            return int(l[1]), l[2], int(l[3])
    return None


def disc_bytes(disc, start, length):
    with open(disc, "rb") as f:
        f.seek(start * 2048)
        return f.read(length)


class ReceiptRotationTest(unittest.TestCase):
    def test_a_receipt_whose_index_line_rotated_away_is_removed_on_sighup(self):
        s = BurnServer(drives=("cd",), httpDir=SITE, showUsers="on")
        self.addCleanup(s.stop)
        ids = []
        pool = s.clients(2)
        for n in range(2):
            c = pool[n]
            self.addCleanup(c.close)
            s.sim("insert", 0, "CD-R")
            s.login(c, "keeper")
            self.assertEqual(c.command("newSession rotate%d" % n).final, "OK ")
            upload_tree(c, {"r%d.txt" % n: b"rotated\n"})
            self.assertEqual(c.command("burnSession").final, "OK cdrecord success")
            ids.append(c.command("getReceipt").lines[0].split()[-1])
            self.assertTrue(wait_for(s.writers_free, 20))
        receipts = os.path.join(s.scratch.logdir, "receipts")
        # The rotation as logrotate does it: the index moves to index.1, the
        # oldest index (here the first burn's line) is dropped.
        with open(os.path.join(receipts, "index")) as f:
            lines = f.readlines()
        self.assertEqual([l.split(" ")[0] for l in lines], ids)
        with open(os.path.join(receipts, "index.1"), "w") as f:
            f.write(lines[1])
        os.unlink(os.path.join(receipts, "index"))
        self.assertEqual(request(s.scratch.port, "/api/v1/burns/%s/receipt" % ids[0]).status, 200)
        s.daemon.proc.send_signal(signal.SIGHUP)
        gone = os.path.join(receipts, ids[0] + ".json")
        self.assertTrue(wait_for(lambda: not os.path.exists(gone), 10), os.listdir(receipts))
        self.assertTrue(os.path.exists(os.path.join(receipts, ids[1] + ".json")))
        self.assertEqual(request(s.scratch.port, "/api/v1/burns/%s/receipt" % ids[0]).status, 404)


class GrowisofsReceiptTest(SharedServer, unittest.TestCase):
    """One BD writer, which writes the DVDs too."""

    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("bd",), maxOpenConnections=20, maxOpenSessions=20)
        cls.pool = cls.server.clients(12)

    def setUp(self):
        self.server.empty_drives(0)

    def burn(self, medium, files, name):
        c = self.pooled()
        self.server.login(c, "keeper")
        self.assertEqual(c.command("newSession %s" % name).final, "OK ")
        for line in ("setMedium " + medium, "setRockRidge", "setVerify"):
            self.assertTrue(c.command(line).ok, line)
        upload_tree(c, files)
        return c, c.command("burnSession")

    def test_first_and_added_sessions_match_their_receipts(self):
        s = self.server
        # DVD+RW and a formatted BD-R grow one file system in place; the
        # others get a session of their own.
        for medium in ("DVD+R", "BD-R", "DVD+RW"):
            with self.subTest(medium):
                s.sim("insert", 0, medium)
                starts = []
                for n in range(2):
                    files = {"s%d/data.bin" % n: os.urandom(200000 + n * 4096), "note%d.txt" % n: b"session\n"}
                    c, reply = self.burn(medium, files, "%s%d" % (medium.replace("+", "p"), n))
                    self.assertEqual(reply.final, "OK cdrecord success", reply.lines[-20:])
                    image = receipt_image(c)
                    self.assertIsNotNone(image, medium)
                    length, digest, start = image
                    # Verified by the receipt: its bytes alone, read once.
                    self.assertIn("Pyrecheck verify OK: receipt's %d bytes, 0 MB compared" % length, reply.lines)
                    disc = s.image(0)
                    self.assertEqual(sha256(disc_bytes(disc, start, length)), digest)
                    self.assertEqual(length % 2048, 0)
                    starts.append(start)
                    s.sim("close", 0)
                self.assertEqual(starts[0], 0)
                self.assertGreater(starts[1], 0)
                # The added session is where growisofs put it: its file system
                # holds both sessions' files.
                self.assertEqual(sorted(iso_files(disc, starts[1] if medium != "DVD+RW" else None)),
                                 sorted(["s0/data.bin", "note0.txt", "s1/data.bin", "note1.txt"]))

                # pyrelle check on the virtual disc with the served receipt:
                # it passes; a byte flipped inside the added session fails.
                rid = c.command("getReceipt").lines[0].split()[-1]
                served = json.loads(request(s.scratch.port, "/api/v1/burns/%s/receipt" % rid).body)
                self.assertEqual(served["image"]["startBlock"], starts[1])
                saved = os.path.join(s.scratch.dir, "receipt-%s.json" % medium)
                with open(saved, "w") as f:
                    json.dump(served, f)
                done = check(disc, saved)
                self.assertEqual(done.returncode, 0, done.stdout)
                head = bytearray(disc_bytes(disc, 0, (starts[1] * 2048) + served["image"]["bytes"]))
                head[starts[1] * 2048 + len(head[starts[1] * 2048:]) // 2] ^= 1
                flipped = os.path.join(s.scratch.dir, "flipped-%s.img" % medium)
                with open(flipped, "wb") as f:
                    f.write(head)
                done = check(flipped, saved)
                self.assertEqual(done.returncode, 4, done.stdout)
                s.sim("remove", 0)

    def test_a_disc_unlike_its_receipt_is_compared_file_by_file(self):
        s = self.server
        s.sim("insert", 0, "DVD+R")
        s.sim("fault", 0, "verify-mismatch")
        c, reply = self.burn("DVD+R", {"v.bin": os.urandom(30000)}, "mismatch")
        self.assertEqual(reply.final, "ERR 1 verify errors", reply.lines[-20:])
        self.assertTrue(any(l.startswith("Pyrecheck error: the ") and " have SHA-256 " in l for l in reply.lines),
                        reply)
        self.assertEqual(c.command("getReceipt").final, "ERR no receipt")


class UnsummedReceiptTest(unittest.TestCase):
    def test_without_the_sum_helper_a_dvd_is_burned_and_verified_file_by_file(self):
        s = BurnServer(drives=("dvd",), imageSumPath=os.path.join(HELPERS, "no-such-Pyresum"))
        self.addCleanup(s.stop)
        c = s.clients(1)[0]
        self.addCleanup(c.close)
        s.login(c, "keeper")
        s.sim("insert", 0, "DVD+R")
        self.assertEqual(c.command("newSession unsummed").final, "OK ")
        for line in ("setMedium DVD+R", "setRockRidge", "setVerify"):
            self.assertTrue(c.command(line).ok, line)
        files = {"plain.txt": b"no sum\n"}
        upload_tree(c, files)
        reply = c.command("burnSession")
        self.assertEqual(reply.final, "OK cdrecord success", reply.lines[-20:])
        self.assertFalse(any("receipt's" in l for l in reply.lines), reply)
        self.assertTrue(any(l.startswith("Pyrecheck verify OK") for l in reply.lines), reply)
        self.assertIsNone(receipt_image(c))
        self.assertEqual(iso_files(s.image(0)), files)


if __name__ == "__main__":
    unittest.main()
