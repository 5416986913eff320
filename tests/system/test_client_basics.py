"""The command-line client `pyrelle` against the daemon in simulation mode:
how it gets in (PYRL or the silent wait), drives, accounts and logins,
the configuration file, a tree uploaded with its names, bytes, modes and
times, refusals, the fits check before anything is sent, and exit codes.
Each client waits for its own greeting, so independent runs go in
parallel."""
import os
import re
import shutil
import stat
import struct
import sys
import unittest

from client_support import client_env, run, run_all, server_takes_pyrl
from pyrelle_harness import free_port
from session_support import Server
from web_support import SITE

TIME = 1234567890


def make_tree(root, files):
    """files: {relative path: bytes or int (a sparse file of that size)}."""
    for rel, data in files.items():
        path = os.path.join(root, rel)
        if rel.endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            if isinstance(data, int):
                f.truncate(data)
            else:
                f.write(data)
    return root


class ClientBasicsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(maxMBytesPerSession=20, maxOpenSessions=20, httpDir=SITE)
        cls.port = cls.server.scratch.port
        cls.passwords = {}

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def env(self, **extra):
        return client_env(self.port, **extra)

    def tmp(self, name):
        path = os.path.join(self.server.scratch.dir, "client-" + name)
        os.makedirs(path, exist_ok=True)
        return path

    def account(self, name):
        if name not in self.passwords:
            r = run(["account", "new", name, name + "@example.org"], self.env())
            self.assertEqual(r.code, 0, r)
            self.assertIn("account %s made" % name, r.stdout)
            with open(os.path.join(self.server.maildir, "mail-%s@example.org" % name)) as f:
                self.passwords[name] = re.search(r"Password: ([A-Z]{8})", f.read()).group(1)
        return self.passwords[name]

    def accepted(self):
        return len(re.findall(r"Connection \d+ accepted", self.server.log()))

    # ------------------------------------------------------------------

    def test_drives_and_the_way_in(self):
        pyrl = server_takes_pyrl(self.port)
        j, text, only_pyrl = run_all([(["drives", "--json"], self.env()), (["drives"], self.env()),
                                      (["drives", "--json", "--connect", "pyrl"], self.env())])
        self.assertEqual(j.code, 0, j)
        connected = j.event("connected")
        sys.stderr.write("\n[pyrelle reached the server by %s: %s]\n" % (
            connected["method"], connected["fallback"] or "greeted at once"))
        if pyrl:
            self.assertEqual(connected["method"], "PYRL")
            self.assertLess(connected["seconds"], 5)
            self.assertEqual(only_pyrl.code, 0, only_pyrl)
        else:
            # A server without PYRL answers it as a web request; the client
            # then waits out the server's 10 s in silence.
            self.assertEqual(connected["method"], "wait")
            self.assertIn("501 Not Implemented", connected["fallback"])
            self.assertGreaterEqual(connected["seconds"], 9.5)
            self.assertEqual(only_pyrl.code, 1, only_pyrl)
            self.assertIn("does not take PYRL", only_pyrl.event("result")["text"])
        drives = j.event("drives")
        self.assertEqual(drives["version"], "Pyrelle Pro 2.6.3")
        self.assertTrue({"anonymousUse", "audioCDSupport", "mp3", "ogg", "verify"} <= set(drives["features"]))
        self.assertEqual(drives["dvd_writers"], [["DVD-R", "DVD-RW", "DVD+R", "DVD+RW"]])
        self.assertEqual(drives["numbers"]["defaultSpeed"], 4)
        # The drives themselves come from the status API.
        page = drives["status"]
        self.assertEqual([(w["number"], w["state"]) for w in page["writers"]], [(1, "free"), (2, "free")])
        self.assertEqual(page["writers"][1]["media"], "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW")
        self.assertEqual(page["sessions"]["max"], 20)
        self.assertGreater(page["mb_per_session"], 0)
        self.assertEqual(text.code, 0, text)
        self.assertIn("Pyrelle Pro 2.6.3", text.stdout)
        self.assertRegex(text.stdout, r"features: .*audio CDs, MP3, Ogg Vorbis, FLAC,")
        # The kit's CD writer says it writes CD-R at 48x.
        self.assertRegex(text.stdout, r"speed: default 4x, at most 48x")
        self.assertRegex(text.stdout, r"\n    1  PYRELLE 52MAX 1.00 +CD-R, CD-RW +free\n")
        # The columns line up, however long a drive's media list.
        rows = [l for l in text.stdout.splitlines() if re.match(r"    [12]  ", l)]
        self.assertEqual(len(rows), 2, text.stdout)
        self.assertRegex(rows[1], r"  CD-R, CD-RW, DVD-R, DVD-RW, DVD\+R, DVD\+RW  free$")
        self.assertEqual(len({r.index(" free") for r in rows}), 1, rows)
        self.assertEqual(len({r.index("CD-R,") for r in rows}), 1, rows)

    def test_accounts_logins_and_passwords(self):
        pw = self.account("alice")
        ok, wrong, unknown, nopw, bad_name = run_all([
            (["sessions", "--user", "alice", "--json"], self.env(PYRELLE_PASSWORD=pw)),
            (["sessions", "--user", "alice"], self.env(PYRELLE_PASSWORD="WRONGPWD")),
            (["sessions"], self.env(PYRELLE_USER="nobody", PYRELLE_PASSWORD="x")),
            (["sessions", "--user", "alice"], self.env()),
            (["account", "new", "a-b", "ab@example.org"], self.env())])
        self.assertEqual(ok.code, 0, ok)
        self.assertEqual(ok.event("login")["user"], "alice")
        self.assertEqual((wrong.code, unknown.code, nopw.code), (1, 1, 1), (wrong, unknown, nopw))
        self.assertIn("login as alice refused: Invalid password.", wrong.stderr)
        self.assertIn("Unknown user.", unknown.stderr)
        self.assertIn("no password for alice", nopw.stderr)
        self.assertEqual(bad_name.code, 3, bad_name)
        self.assertIn("invalid user name", bad_name.stderr)

        # A new password comes from standard input, never from the command line.
        self.account("bob")
        r = run(["passwd", "--user", "bob"], self.env(PYRELLE_PASSWORD=self.passwords["bob"]), input="NEWSECRT\n")
        self.assertEqual(r.code, 0, r)
        old, new, projects, option = run_all([
            (["sessions", "--user", "bob"], self.env(PYRELLE_PASSWORD=self.passwords["bob"])),
            (["sessions", "--user", "bob"], self.env(PYRELLE_PASSWORD="NEWSECRT")),
            (["projects", "--user", "bob"], self.env(PYRELLE_PASSWORD="NEWSECRT")),
            (["sessions", "--user", "bob", "--password", "NEWSECRT"], self.env())])
        self.assertEqual((old.code, new.code, projects.code), (1, 0, 0), (old, new, projects))
        self.assertIn("no projects", projects.stdout)
        self.assertEqual(option.code, 2, option)
        self.passwords["bob"] = "NEWSECRT"

    def test_configuration_file(self):
        pw = self.account("carol")
        home = self.tmp("home-carol")
        os.makedirs(os.path.join(home, ".config", "pyrelle"), exist_ok=True)
        path = os.path.join(home, ".config", "pyrelle", "config")
        with open(path, "w") as f:
            f.write("# carol's server\nserver = 127.0.0.1:%d\nuser = carol\npassword = %s\n" % (self.port, pw))
        os.chmod(path, 0o644)
        env = client_env(None, home=home)
        r = run(["sessions"], env)
        self.assertEqual(r.code, 2, r)
        self.assertIn("mode is 0644", r.stderr)
        self.assertIn("chmod 600", r.stderr)
        os.chmod(path, 0o600)
        r = run(["sessions", "--json"], env)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.event("login")["user"], "carol")

    def test_tree_upload_keeps_names_bytes_modes_and_times(self):
        pw = self.account("dave")
        big = os.urandom(9 << 20 | 12345)          # more than two pieces
        names = {"a b/c%d.txt": b"percent and blank", "ünï/日本.txt": "unicode".encode(), "zero": b"",
                 "big.bin": big, "empty dir/": None, "deep/er/st/file": b"deep", "tab\there": b"tab"}
        src = make_tree(self.tmp("tree-dave"), {k: v for k, v in names.items()})
        os.chmod(os.path.join(src, "zero"), 0o640)
        os.symlink("big.bin", os.path.join(src, "link-to-big"))
        for root, dirs, files in os.walk(src):
            for n in files + dirs:
                os.utime(os.path.join(root, n), (TIME, TIME), follow_symlinks=False)
        r = run(["burn", src, "--upload-only", "--session", "trip", "--user", "dave", "--json"],
                self.env(PYRELLE_PASSWORD=pw))
        self.assertEqual(r.code, 0, r)
        self.assertEqual([k for k in r.kinds() if k not in ("upload", "debug")],
                         ["estimate", "connected", "login", "upload_start", "upload_done", "result"])
        self.assertEqual(r.event("upload_done")["bytes"], 2 * len(big) + 17 + 7 + 4 + 3)
        self.assertEqual(r.event("estimate")["how"], "mkisofs")

        track = os.path.join(self.server.spool, "dave-trip", "track001")
        expected = {k: v for k, v in names.items() if v is not None}
        expected["link-to-big"] = big
        found = {}
        for root, dirs, files in os.walk(track):
            for n in files:
                p = os.path.join(root, n)
                with open(p, "rb") as f:
                    found[os.path.relpath(p, track)] = f.read()
        self.assertEqual(sorted(found), sorted(expected))
        for k, v in expected.items():
            self.assertEqual(found[k], v, k)
        self.assertTrue(os.path.isdir(os.path.join(track, "empty dir")))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(track, "zero")).st_mode), 0o640)
        for rel in ("big.bin", "a b/c%d.txt", "a b", "empty dir", "deep/er"):
            self.assertEqual(int(os.stat(os.path.join(track, rel)).st_mtime), TIME, rel)

        r = run(["sessions", "--user", "dave"], self.env(PYRELLE_PASSWORD=pw))
        self.assertEqual(r.stdout.split(), ["trip"], r)

    def test_refused_upload_leaves_the_server_in_step(self):
        src = make_tree(self.tmp("tree-big"), {"one": 12 << 20, "two": 12 << 20, "small": b"x"})
        # Past the client's own checks, the server's refusal in mid-upload.
        r = run(["burn", src, "--json", "--no-check"], self.env())
        self.assertEqual(r.code, 3, r)
        self.assertEqual(r.event("result")["text"], "upload refused: session to big")
        self.assertTrue(self.server.alive())
        self.assertNotIn("unknown command", self.server.log())

    def test_fits_check_stops_before_anything_is_sent(self):
        before = self.accepted()
        tree = make_tree(self.tmp("tree-oversize"), {"part%d.bin" % i: 200 << 20 for i in range(4)})
        iso = os.path.join(self.tmp("iso"), "big.iso")
        make_tree(os.path.dirname(iso), {"big.iso": 800 << 20})
        wav = os.path.join(self.tmp("wav"), "long.wav")
        seconds = 81 * 60
        with open(wav, "wb") as f:
            data = seconds * 176400
            f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " +
                    struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16) + b"data" + struct.pack("<I", data))
            f.truncate(44 + data)
        # Files over 4 GiB - 1, measured by xorrisofs as the server builds them.
        huge = make_tree(self.tmp("tree-huge"), {"a.bin": 4200 << 20, "b.bin": 4200 << 20})
        # More than a BD-R holds: no medium takes it.
        beyond = make_tree(self.tmp("tree-beyond"), {"p%d.bin" % i: 4000 << 20 for i in range(7)})
        runs = run_all([(["burn", tree, "--json"], self.env()), (["burn", tree], self.env()),
                        (["image", iso], self.env()), (["audio", wav], self.env()),
                        (["burn", tree, "--medium", "CD-RW", "--no-mkisofs"], self.env()),
                        (["burn", huge, "--json", "--medium", "DVD+R"], self.env()),
                        (["burn", beyond, "--medium", "BD-R"], self.env())])
        for r in runs:
            self.assertEqual(r.code, 2, r)
            self.assertLess(r.seconds, 8, r)          # no greeting was waited for
        j, text, image, audio, estimated, large, beyond = runs
        self.assertRegex(beyond.stderr, r"the tree needs 29\d\d\d MB; a BD-R holds 25025 MB; no medium holds more")
        self.assertEqual(large.event("estimate")["how"], "mkisofs" if shutil.which("xorrisofs") else "estimate")
        self.assertIn("use --medium BD-R", large.event("result")["text"])
        self.assertEqual(j.kinds(), ["estimate", "result"])
        self.assertEqual(j.event("estimate")["how"], "mkisofs")
        # 800 MiB, in the megabytes of media sizes.
        self.assertRegex(text.stderr, r"the tree needs 8[34]\d MB; a CD-R holds 737 MB; use --medium DVD\+R")
        self.assertRegex(image.stderr, r"the image needs 839 MB; a CD-R holds 737 MB; use --medium DVD\+R")
        self.assertIn("the tracks play 81:00.00; a CD holds 79:57.98", audio.stderr)
        self.assertRegex(estimated.stderr, r"the tree needs 8[34]\d MB; a CD-RW holds 737 MB")
        self.assertEqual(self.accepted(), before)

    def test_the_servers_limit_per_session_is_checked_before_the_upload(self):
        # Fits a CD, but not the 20 MB this server takes per session.
        tree = make_tree(self.tmp("tree-over-limit"), {"a.bin": 15 << 20, "b.bin": 10 << 20})
        r = run(["burn", tree], self.env())
        self.assertEqual(r.code, 2, r)               # as the fits check: a usage error
        self.assertIn("the tree has 25 MiB; the server takes at most 20 MiB per session", r.stderr)
        self.assertNotIn("upload", r.stdout)
        self.assertNotIn("a.bin", self.server.log())

    def test_unreachable_server_and_usage_errors(self):
        dead = free_port()
        runs = run_all([(["drives", "--server", "127.0.0.1:%d" % dead], self.env()),
                        (["burn"], self.env()), (["frobnicate"], self.env()),
                        (["burn", ".", "--copies", "0"], self.env()),
                        (["burn", "/nonexistent/tree"], self.env()),
                        (["blank", "sometimes"], self.env())])
        self.assertEqual([r.code for r in runs], [1, 2, 2, 2, 2, 2], runs)
        self.assertIn("cannot connect to 127.0.0.1:%d" % dead, runs[0].stderr)


if __name__ == "__main__":
    unittest.main()
