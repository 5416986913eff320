"""What an administrator does: start the server as root with a root file
naming an unprivileged user and group, install the tools that must run as
root set-user-id root for that group, give the directories to that user, and
see the server take that identity and pass every check; then break one of
those conditions and see the problem and its advice."""
import grp
import os
import pwd
import shutil
import subprocess
import unittest

from pyrelle_harness import HELPERS, Daemon, Scratch
from test_checks import greeting, sim_tool_lines

USER = "pyrelletest"
GROUP = "pyrelletest"


def ensure_identity():
    """The test's user and group, created when missing; (uid, gid)."""
    try:
        gid = grp.getgrnam(GROUP).gr_gid
    except KeyError:
        subprocess.run(["groupadd", "--system", GROUP], check=True)
        gid = grp.getgrnam(GROUP).gr_gid
    try:
        uid = pwd.getpwnam(USER).pw_uid
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", "--gid", GROUP, USER], check=True)
        uid = pwd.getpwnam(USER).pw_uid
    return uid, gid


def user_scratch(uid, gid):
    """A scratch directory whose home, log, spool, export and simulation
    directories belong to the server's user; the server reads its files
    again after it gave up root."""
    s = Scratch()
    for d in (s.dir, s.confdir):
        os.chmod(d, 0o755)
    for d in (s.home, s.logdir, s.spool, s.export, s.simdir):
        os.chown(d, uid, gid)
    return s


@unittest.skipUnless(os.geteuid() == 0, "needs root: the server must be started as root to drop to another user")
@unittest.skipUnless(HELPERS and os.path.exists(os.path.join(HELPERS, "cdrecord-dummy")),
                     "the simulation kit is not built (PYRELLE_HELPERS_DIR)")
class AdminTest(unittest.TestCase):
    def setUp(self):
        self.uid, self.gid = ensure_identity()
        s = self.scratch = user_scratch(self.uid, self.gid)
        self.accounts = os.path.join(s.confdir, "accounts")
        with open(self.accounts, "w"):
            pass
        os.chown(self.accounts, self.uid, self.gid)
        os.chmod(self.accounts, 0o600)

        # The administrator's installation: the tools that run as root are
        # set-user-id root and executable by the server's group alone.
        self.bin = os.path.join(s.dir, "bin")
        os.makedirs(self.bin)
        os.chmod(self.bin, 0o755)
        mkisofs = shutil.which("mkisofs")
        self.assertTrue(mkisofs, "mkisofs is not installed (scripts/install-deps.sh installs it)")
        lines = sim_tool_lines(os.path.join(self.bin, "mkisofs"))
        self.installed = {}
        root_tools = {"cdrecordSimulationPath": "cdrecord-dummy", "cdrdaoSimulationPath": "cdrdao-dummy",
                      "verifySimulationPath": "Pyrecheck-dummy", "setSchedulerPath": "setScheduler",
                      "rootGatePath": "Pyrelift"}
        for key, name in root_tools.items():
            lines[key] = self.install(os.path.join(HELPERS, name), name, 0o4750)
        lines["mkisofsInternalPath"] = self.install(mkisofs, "mkisofs", 0o4750)
        for key, name in (("growisofsSimulationPath", "growisofs-dummy"),
                          ("dvd+rw-formatSimulationPath", "dvd+rw-format-dummy"),
                          ("dvd+rw-mediainfoSimulationPath", "dvd+rw-mediainfo-dummy")):
            lines[key] = self.install(os.path.join(HELPERS, name), name, 0o755)
        self.lines = lines
        s.write_config(**lines)
        s.write_root_config(user=USER, group=GROUP)
        subprocess.run([os.path.join(HELPERS, "pyrelle-sim"), "create", "cd", "dvd"],
                       env=dict(os.environ, PYRELLE_SIM_DIR=s.simdir), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        self.scratch.cleanup()

    def install(self, source, name, mode):
        target = os.path.join(self.bin, name)
        shutil.copyfile(source, target)
        os.chown(target, 0, self.gid)
        os.chmod(target, mode)  # after chown, which clears the set-user-id bit
        self.installed[name] = target
        return target

    def assertHint(self, hint, out):
        # The log shows line ends inside a text as "<br>".
        self.assertIn("hint: %s\n" % hint.replace("\n", "<br>"), out)

    def start(self):
        d = Daemon(self.scratch)
        self.daemons.append(d)
        self.assertTrue(d.wait_for_output("waiting for request...", 20), d.output())
        return d

    def test_drops_to_the_configured_identity_and_passes_every_check(self):
        d = self.start()
        out = d.output()
        self.assertIn("uid = %d, euid = %d, gid = %d, egid = %d" % (self.uid, self.uid, self.gid, self.gid), out)
        self.assertNotIn("Config::reload: ", out)
        self.assertIn("writers = 2", out)
        g = greeting(self.scratch.port)
        self.assertEqual(g[-1], "OK connected", g)

    def test_a_spool_file_of_another_owner(self):
        stray = os.path.join(self.scratch.spool, "left-by-root")
        with open(stray, "w"):
            pass
        out = self.start().output()
        spool = self.scratch.spool
        self.assertIn("Config::reload: spoolDir %s or a file below it is not owned by user %s.\n" % (spool, USER), out)
        self.assertHint("Try one of\n<ul>\n<li>change <b>spoolDir</b> in %s</li>\n"
                        "<li>run<br>[chown %s %s -R]</li></ul>" % (self.scratch.config, USER, spool), out)

    def test_a_root_tool_without_its_set_user_id_bit(self):
        tool = self.installed["cdrecord-dummy"]
        os.chmod(tool, 0o750)
        d = self.start()
        out = d.output()
        self.assertIn("Config::reload: Cannot run %s as root.\n" % tool, out)
        self.assertHint("Try one of\n<ul>\n<li>run<br>[chown root.%s %s<br>\nchmod 4750 %s]</li>\n"
                        "<li>set <b>user=root</b> in %s-root (not recommended)</li></ul>"
                        % (GROUP, tool, tool, self.scratch.config), out)
        g = greeting(self.scratch.port)
        self.assertRegex(g[-1], r"^ERR server configuration error - see http://.*:%d/ for details$" % self.scratch.port)

    def test_a_root_tool_of_another_group(self):
        tool = self.installed["setScheduler"]
        os.chown(tool, 0, 0)
        os.chmod(tool, 0o4750)
        out = self.start().output()
        group0 = grp.getgrgid(0).gr_name
        self.assertIn("Config::reload: Cannot run %s as root.\n" % tool, out)
        self.assertHint("Try one of\n<ul>\n<li>set <b>group=%s</b> in %s-root</li>\n"
                        "<li>set <b>user=root</b> in %s-root</li></ul>"
                        % (group0, self.scratch.config, self.scratch.config), out)


if __name__ == "__main__":
    unittest.main()
