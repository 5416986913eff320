"""The privilege boundary, as an unprivileged user of the server's group sees
it: the helpers installed as the package installs them (root's, set-user-id,
executable by the group alone) read nothing that user may not read, and the
server started as root changes the owner of no file that a link or a foreign
directory points it at."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from pyrelle_harness import HELPERS, Daemon, slurp, wait_until
from test_admin import GROUP, USER, ensure_identity, user_scratch

GENISOIMAGE = shutil.which("genisoimage") or shutil.which("mkisofs")


def as_user(uid, gid):
    def become():
        os.setgroups([gid])
        os.setgid(gid)
        os.setuid(uid)
    return become


@unittest.skipUnless(os.geteuid() == 0, "needs root: installs set-user-id root helpers and runs them as another user")
@unittest.skipUnless(HELPERS and os.path.exists(os.path.join(HELPERS, "Pyrecheck")), "the helpers are not built")
@unittest.skipUnless(GENISOIMAGE, "genisoimage is not installed (scripts/install-deps.sh installs it)")
class PyrecheckTest(unittest.TestCase):
    def setUp(self):
        self.uid, self.gid = ensure_identity()
        self.dir = tempfile.mkdtemp(prefix="pyrelle-check-")
        os.chmod(self.dir, 0o755)
        self.check = os.path.join(self.dir, "Pyrecheck")
        shutil.copyfile(os.path.join(HELPERS, "Pyrecheck"), self.check)
        os.chown(self.check, 0, self.gid)
        os.chmod(self.check, 0o4750)  # after chown, which clears the set-user-id bit

        # Root's tree, and the user's own tree and image of the same names
        # (the secret differs from the user's copy in its fourth byte).
        self.secret = self.tree("root-only", b"topsecret", 0, 0o700)
        self.own = self.tree("own", b"topSECRET", self.uid, 0o755)
        self.image = os.path.join(self.dir, "own.iso")
        subprocess.run([GENISOIMAGE, "-quiet", "-R", "-o", self.image, self.own], check=True)
        os.chown(self.image, self.uid, self.gid)
        self.root_image = os.path.join(self.dir, "root.iso")
        shutil.copyfile(self.image, self.root_image)
        os.chmod(self.root_image, 0o600)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tree(self, name, content, owner, mode):
        top = os.path.join(self.dir, name)
        os.makedirs(os.path.join(top, "sub"))
        path = os.path.join(top, "sub", "secret.txt")
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o600 if owner == 0 else 0o644)
        for p in (path, os.path.join(top, "sub"), top):
            os.chown(p, owner, owner and self.gid)
        os.chmod(top, mode)
        return top

    def pyrecheck(self, *args):
        p = subprocess.run([self.check] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, text=True, preexec_fn=as_user(self.uid, self.gid))
        return p.returncode, p.stdout

    def test_the_installed_copy_verifies_what_the_caller_may_read(self):
        rc, out = self.pyrecheck(self.own, self.image)
        self.assertEqual(rc, 0, out)
        self.assertIn("verify OK: 1 files", out)

    def test_reads_nothing_that_the_caller_may_not_read(self):
        cases = [
            # A root-only tree as the source: run as root, the tool said where it differs.
            ((self.secret, self.image), "cannot read source directory " + self.secret),
            # Root's files as the source image.
            ((self.root_image, self.image), "cannot read image " + self.root_image),
            ((os.path.join(self.secret, "sub", "secret.txt"), self.image), "cannot find the source"),
            # A root-only image as the disc: only drives are opened as root.
            ((self.own, self.root_image), "Permission denied"),
            # The same through a link that the caller made.
            ((self.own, self.link(self.root_image)), "Permission denied"),
            ((self.link(self.secret), self.image), "cannot read source directory"),
        ]
        for args, expected in cases:
            rc, out = self.pyrecheck(*args)
            self.assertNotEqual(rc, 0, (args, out))
            self.assertIn(expected, out, args)
            # Names inside the tree appear as "/sub/..." after a blank.
            for leak in ("differs", "verify OK", " /sub/", "error: /sub/"):
                self.assertNotIn(leak, out, args)

    def test_the_preparer_of_a_root_only_image_is_not_read(self):
        rc, out = self.pyrecheck("-readISOHeader", "0", self.root_image)
        self.assertEqual(rc, 2, out)
        self.assertIn("Permission denied", out)
        self.assertNotIn("preparer ID", out)

    def test_pyrelift_looks_the_device_up_with_the_callers_rights(self):
        lift = os.path.join(self.dir, "Pyrelift")
        shutil.copyfile(os.path.join(HELPERS, "Pyrelift"), lift)
        os.chown(lift, 0, self.gid)
        os.chmod(lift, 0o4750)
        inside = os.path.join(self.secret, "sub", "secret.txt")
        for device, expected in ((inside, "Permission denied"), (self.image, "not a block device"),
                                 (self.link(self.root_image), "not a block device")):
            p = subprocess.run([lift, "-prepareDevice", "dev=" + device, "uid=%d" % self.uid],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               text=True, preexec_fn=as_user(self.uid, self.gid))
            self.assertEqual(p.returncode, 1, p.stdout)
            self.assertIn(expected, p.stdout, device)
        self.assertEqual(os.stat(self.root_image).st_uid, 0)

    def link(self, target):
        path = os.path.join(self.dir, "link-%d" % len(os.listdir(self.dir)))
        os.symlink(target, path)
        return path


@unittest.skipUnless(os.geteuid() == 0, "needs root: the server must be started as root to drop to another user")
class RootStartTest(unittest.TestCase):
    """Start-up as root with the log directory in the hands of the server's
    user: whatever that user placed there, only the server's own regular
    files change hands."""

    def setUp(self):
        self.uid, self.gid = ensure_identity()
        s = self.scratch = user_scratch(self.uid, self.gid)
        s.write_config(**s.tool_lines())
        s.write_root_config(user=USER, group=GROUP)
        # Root's files that the server's user would like to own.
        self.victims = os.path.join(s.dir, "root-files")
        os.makedirs(self.victims)
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        self.scratch.cleanup()

    def victim(self, name, directory=False):
        path = os.path.join(self.victims, name)
        if directory:
            os.mkdir(path, 0o700)
        else:
            with open(path, "w") as f:
                f.write("root's\n")
            os.chmod(path, 0o600)
        return path

    def start(self):
        d = Daemon(self.scratch)
        self.daemons.append(d)
        return d

    def assert_roots(self, *paths):
        for p in paths:
            st = os.lstat(p)
            self.assertEqual((st.st_uid, st.st_gid), (0, 0), p)

    def test_links_and_hard_links_in_the_log_directory_are_left_alone(self):
        logdir = self.scratch.logdir
        target_file = self.victim("shadow")
        target_dir = self.victim("etc", directory=True)
        os.symlink(target_file, os.path.join(logdir, "log"))
        os.symlink(target_dir, os.path.join(logdir, "connects"))
        d = self.start()
        self.assertTrue(d.wait_for_output("waiting for request...", 20), d.output())
        self.assert_roots(target_file, target_dir)
        out = d.output()
        self.assertIn(logdir + "/log left alone: a symbolic link is not followed", out)
        self.assertIn(logdir + "/connects left alone: a symbolic link is not followed", out)
        d.stop()

        # A second name of root's file, and the server's own file beside it,
        # which still becomes the user's (the log root wrote before).
        for name in ("log", "connects"):
            os.unlink(os.path.join(logdir, name))
        os.link(target_file, os.path.join(logdir, "connects"))
        own = os.path.join(logdir, "log")
        with open(own, "w") as f:
            f.write("written by root\n")
        d = self.start()
        self.assertTrue(d.wait_for_output("waiting for request...", 20), d.output())
        self.assert_roots(target_file)
        self.assertEqual(os.stat(own).st_uid, self.uid)
        self.assertIn("connects left alone: a file with more than one name", d.output())

    def test_a_log_directory_of_another_or_behind_a_link_is_refused(self):
        # Root's directory with a file the server would give away, reached
        # through a link or given directly while anyone may write to it, and
        # a directory of another user.
        rootdir = self.victim("rootdir", directory=True)
        target_file = os.path.join(rootdir, "log")
        with open(target_file, "w") as f:
            f.write("root's\n")
        link = os.path.join(self.scratch.dir, "logdir-link")
        os.symlink(rootdir, link)
        open_dir = os.path.join(self.scratch.dir, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        open_file = os.path.join(open_dir, "log")
        open(open_file, "w").close()
        other = os.path.join(self.scratch.dir, "other")
        os.mkdir(other)
        os.chown(other, 65534, 65534)
        cases = [(link, "not a directory but a symbolic link"),
                 (link + "/", "not a directory but a symbolic link"),
                 (open_dir, "users other than the server's may write to it"),
                 (other, "it belongs neither to the server's user nor to root")]
        for logdir, why in cases:
            self.scratch.write_config(logDir=logdir, **self.scratch.tool_lines())
            d = self.start()
            self.assertEqual(d.proc.wait(20), 1, d.output())
            self.assertIn("logDir %s is refused: %s" % (logdir.rstrip("/"), why), d.output())
            self.assert_roots(rootdir, target_file, open_file)

    def test_a_root_file_that_root_does_not_own_is_ignored(self):
        # The root file names the identity: one the server's user made would
        # keep the server root.
        root_file = self.scratch.config + "-root"
        os.chown(root_file, self.uid, self.gid)
        d = self.start()
        # Without the root file the server takes the default identity (and
        # may then refuse the log directory of another user).
        wait_until(lambda: "waiting for request" in d.output() or d.proc.poll() is not None, 20)
        self.assertNotIn("uid = %d," % self.uid, d.output())
        self.assertIn("Config: %s is not read: it must belong to root" % root_file, d.output())

    def test_the_pid_file_replaces_a_link_instead_of_writing_through_it(self):
        target = self.victim("passwd")
        os.symlink(target, self.scratch.pidfile)
        d = self.start()
        self.assertTrue(d.wait_for_output("waiting for request...", 20), d.output())
        self.assertEqual(slurp(target), "root's\n")
        self.assertFalse(os.path.islink(self.scratch.pidfile))
        self.assertEqual(slurp(self.scratch.pidfile), "%d\n" % d.proc.pid)
        self.assertEqual(stat.S_IMODE(os.stat(self.scratch.pidfile).st_mode), 0o644)


if __name__ == "__main__":
    unittest.main()
