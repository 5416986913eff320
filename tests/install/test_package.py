"""The Debian package: built with cpack, unpacked into a scratch root with
dpkg-deb, configured by its own postinst run without a chroot (DPKG_ROOT),
then every installed file's owner and mode checked, the installed daemon
started in simulation mode against the installed web site, its log rotated
by the installed logrotate file, the installed unit verified and its
exposure rated (systemd-analyze security --offline), the daemon run as the
unit runs it (its file-system and capability limits, a notification
socket), and the package checked by lintian."""
import glob
import grp
import gzip
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("PYRELLE_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("PYRELLE_PACKAGE_BUILD_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
from pyrelle_harness import NotifyListener, free_port, slurp, wait_until  # noqa: E402

USER = GROUP = "cdwriter"
JOBS = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "6")
ROOT_HELPERS = ["usr/lib/pyrelle/" + h for h in
                ("Pyrelift", "setScheduler", "Pyrecheck",
                 "sim/cdrecord-dummy", "sim/cdrdao-dummy", "sim/Pyrecheck-dummy")]
TOOL_COPIES = {"var/lib/pyrelle/bin/" + t: t for t in ("cdrecord", "cdrdao", "mkisofs")}
# What the test itself puts into the root before the postinst runs, standing
# in for the base system and the packages the package depends on.
SEEDED = {"etc/passwd", "etc/group", "etc/shadow", "etc/gshadow", "var/lib/dpkg/statoverride",
          "usr/bin/cdrecord", "usr/bin/cdrdao", "usr/bin/mkisofs"}


def run(args, **kw):
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, **kw)


def build_package():
    """Configures a build for /usr without the tests, builds it and runs
    cpack; the path of the .deb."""
    env = dict(os.environ)
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        env.pop(var, None)
    steps = [["cmake", "-S", SOURCE, "-B", BUILD, "-DCMAKE_INSTALL_PREFIX=/usr", "-DPYRELLE_BUILD_TESTS=OFF"],
             ["cmake", "--build", BUILD, "-j", JOBS],
             ["cpack", "-G", "DEB"]]
    for step in steps:
        r = run(step, cwd=BUILD if step[0] == "cpack" else None, env=env)
        if r.returncode != 0:
            raise AssertionError("%s failed:\n%s" % (" ".join(step), r.stdout[-4000:]))
    debs = glob.glob(os.path.join(BUILD, "pyrelle_*.deb"))
    if len(debs) != 1:
        raise AssertionError("expected one package in %s, found %s" % (BUILD, debs))
    return debs[0]


def ensure_identity():
    """The host's cdwriter user and group, made when missing, so that the
    daemon started from the scratch root can take that identity."""
    try:
        grp.getgrnam(GROUP)
    except KeyError:
        subprocess.run(["groupadd", "--system", GROUP], check=True)
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", "--gid", GROUP, USER], check=True)
    return pwd.getpwnam(USER).pw_uid, grp.getgrnam(GROUP).gr_gid


def make_root(deb, with_host_identity):
    """A scratch root with the package unpacked, the base files it needs and
    the maintainer scripts beside it; (root, control directory)."""
    top = tempfile.mkdtemp(prefix="pyrelle-pkg-")
    os.chmod(top, 0o755)  # the daemon reads below it as cdwriter
    root = os.path.join(top, "root")
    control = os.path.join(top, "control")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    for name in ("passwd", "group", "shadow", "gshadow"):
        with open("/etc/" + name) as f:
            lines = f.readlines()
        if not with_host_identity:
            lines = [l for l in lines if not l.startswith(USER + ":") and not l.startswith(GROUP + ":")]
        with open(os.path.join(root, "etc", name), "w") as f:
            f.writelines(lines)
        shutil.copymode("/etc/" + name, os.path.join(root, "etc", name))
    os.makedirs(os.path.join(root, "var/lib/dpkg"), exist_ok=True)
    open(os.path.join(root, "var/lib/dpkg/statoverride"), "w").close()
    for tool in ("cdrecord", "cdrdao", "mkisofs"):
        os.symlink(shutil.which(tool), os.path.join(root, "usr/bin", tool))
    return top, root, control


def postinst(root, control):
    env = dict(os.environ, DPKG_ROOT=root, DPKG_MAINTSCRIPT_NAME="postinst",
               DPKG_MAINTSCRIPT_PACKAGE="pyrelle")
    return run([os.path.join(control, "postinst"), "configure", ""], env=env)


def entries(root):
    """Every path below root, relative, directories included."""
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            yield os.path.relpath(os.path.join(d, name), root)


@unittest.skipUnless(os.geteuid() == 0, "needs root: installs set-user-id files and starts the server as root")
@unittest.skipUnless(BUILD, "PYRELLE_PACKAGE_BUILD_DIR is not set (run through ctest)")
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = build_package()
        cls.uid, cls.gid = ensure_identity()
        cls.top, cls.root, cls.control = make_root(cls.deb, with_host_identity=True)
        cls.configured = postinst(cls.root, cls.control)
        # What the installation made, before any test starts the daemon.
        cls.installed = {rel: os.lstat(os.path.join(cls.root, rel)) for rel in entries(cls.root)}
        cls.initial_config = slurp(os.path.join(cls.root, "etc/Pyrelle/config"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def test_the_postinst_configures_without_a_chroot(self):
        self.assertEqual(self.configured.returncode, 0, self.configured.stdout)
        # Not started here: it says how to start the server.
        self.assertIn("pyrelle: the service is enabled but not started", self.configured.stdout)
        self.assertRegex(self.configured.stdout, r"PyrelleConfig=/etc/Pyrelle/config /usr/sbin/Pyrelle\n")

    def expected(self, rel, st):
        """(uid, gid, mode) that rel must have, or None for a symbolic link."""
        u, g = self.uid, self.gid
        special = {
            "etc/Pyrelle": (0, g, 0o1770),
            "etc/Pyrelle/config": (u, g, 0o600),
            "etc/Pyrelle/accounts": (u, g, 0o600),
            "etc/Pyrelle/config-root": (0, 0, 0o644),
            "var/spool/Pyrelle": (u, g, 0o700),
            "var/log/Pyrelle": (u, g, 0o700),
            "var/lib/pyrelle/bin": (0, g, 0o750),
            "var/lib/pyrelle/home": (u, g, 0o700),
            "usr/sbin/Pyrelle": (0, 0, 0o755),
            "usr/bin/pyrelle-sim": (0, 0, 0o755),
            "usr/bin/pyrelle": (0, 0, 0o755),
            "usr/lib/pyrelle/pyrelle-setup": (0, 0, 0o755),
            "usr/lib/pyrelle/pyrelle-reload": (0, 0, 0o755),
            "usr/lib/pyrelle/Pyresum": (0, 0, 0o755),
        }
        special.update({h: (0, g, 0o4750) for h in ROOT_HELPERS})
        special.update({c: (0, g, 0o4750) for c in TOOL_COPIES})
        if stat.S_ISLNK(st.st_mode):
            return None
        if rel in special:
            return special[rel]
        if stat.S_ISDIR(st.st_mode):
            return (0, 0, 0o755)
        return (0, 0, 0o644)

    def test_every_installed_file_has_its_owner_and_mode(self):
        self.assertEqual(self.configured.returncode, 0, self.configured.stdout)
        checked = set()
        wrong = []
        for rel, st in sorted(self.installed.items()):
            if rel in SEEDED or rel.startswith("etc/systemd/") or rel.startswith("etc/passwd") \
                    or rel.startswith("etc/group") or rel.startswith("etc/shadow") or rel.startswith("etc/gshadow") \
                    or rel.startswith("var/lib/dpkg") or rel.startswith("var/lib/systemd/"):
                continue
            want = self.expected(rel, st)
            checked.add(rel)
            if want is None:
                continue
            got = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
            if got != want:
                wrong.append("%s: %d:%d %o, expected %d:%d %o" % ((rel,) + got + want))
        self.assertEqual(wrong, [])
        # Everything the server and its checks rely on is there.
        for rel in ["usr/sbin/Pyrelle", "etc/Pyrelle/config.eg", "usr/lib/systemd/system/pyrelle.service",
                    "etc/logrotate.d/pyrelle", "usr/share/man/man8/Pyrelle.8.gz", "usr/share/man/man1/pyrelle-sim.1.gz",
                    "usr/share/man/man1/pyrelle.1.gz", "usr/share/doc/pyrelle/copyright",
                    "usr/share/doc/pyrelle/changelog.gz", "usr/share/lintian/overrides/pyrelle", "usr/share/pyrelle/client/pyrelle/cli.py",
                    "usr/share/bash-completion/completions/pyrelle",
                    "usr/share/doc/pyrelle/protocol.md", "var/lib/pyrelle/export", "usr/share/pyrelle/http"] \
                + ROOT_HELPERS + list(TOOL_COPIES) + list(self.expected_links()):
            self.assertIn(rel, checked)
        if os.path.isdir(os.path.join(SOURCE, "http")):
            self.assertIn("usr/share/pyrelle/http/index.html", checked)

    def expected_links(self):
        return {"usr/lib/pyrelle/sim/" + d: "../../../bin/pyrelle-sim"
                for d in ("growisofs-dummy", "dvd+rw-format-dummy", "mkisofs-dummy", "xorrisofs-dummy")}

    def test_the_simulation_links_and_the_tool_copies(self):
        for rel, target in self.expected_links().items():
            self.assertEqual(os.readlink(self.path(rel)), target)
            self.assertTrue(os.path.samefile(self.path(rel), self.path("usr/bin/pyrelle-sim")))
        for rel, tool in TOOL_COPIES.items():
            with open(self.path(rel), "rb") as a, open(os.path.realpath(shutil.which(tool)), "rb") as b:
                self.assertTrue(a.read() == b.read(), "%s is not a copy of %s" % (rel, tool))

    def test_the_unit_is_enabled_and_the_helpers_keep_their_mode_across_upgrades(self):
        link = self.path("etc/systemd/system/multi-user.target.wants/pyrelle.service")
        self.assertEqual(os.readlink(link), "/usr/lib/systemd/system/pyrelle.service")
        overrides = []
        for line in slurp(self.path("var/lib/dpkg/statoverride")).splitlines():
            owner, group, mode, path = line.split()
            # dpkg-statoverride writes names where the running system knows them.
            gid = int(group[1:]) if group.startswith("#") else grp.getgrnam(group).gr_gid
            overrides.append((owner, gid, mode, path))
        self.assertEqual(sorted(overrides), sorted(("root", self.gid, "4750", "/" + h) for h in ROOT_HELPERS))

    def test_the_configuration_is_copied_from_the_example_and_names_the_installed_paths(self):
        config = self.initial_config
        self.assertEqual(config, slurp(self.path("etc/Pyrelle/config.eg")))
        self.assertEqual(slurp(self.path("etc/Pyrelle/config-root")), "user=%s\ngroup=%s\n" % (USER, GROUP))
        for key, value in self.config_paths(config):
            if value.startswith(("/usr/lib/pyrelle", "/usr/share/pyrelle", "/var/", "/etc/Pyrelle")) \
                    and key != "defaultFilesDir":
                self.assertTrue(os.path.lexists(self.path(value[1:])), "%s = %s is not installed" % (key, value))

    @staticmethod
    def config_paths(text):
        for line in text.splitlines():
            if line.startswith("#") or "=" not in line:
                continue
            key, value = (part.strip() for part in line.split("=", 1))
            if value.startswith("/"):
                yield key, value

    def unit(self):
        return slurp(self.path("usr/lib/systemd/system/pyrelle.service"))

    @staticmethod
    def unit_settings(unit, key):
        return [line.split("=", 1)[1] for line in unit.splitlines() if line.startswith(key + "=")]

    def test_the_unit_passes_systemd_analyze_verify_and_its_exposure_is_low(self):
        unit = self.unit()
        for line in ("Type=notify", "ExecStart=/usr/sbin/Pyrelle --fg --stdout", "Restart=on-failure",
                     "ExecReload=/usr/lib/pyrelle/pyrelle-reload $MAINPID", "RuntimeDirectory=Pyrelle",
                     "Environment=pidFile=/run/Pyrelle/Pyrelle.pid", "ProtectSystem=strict"):
            self.assertIn(line + "\n", unit)
        # NoNewPrivileges would disable the set-user-id helpers.
        self.assertNotRegex(unit, r"(?m)^(NoNewPrivileges|RestrictSUIDSGID|PrivateDevices|RestrictRealtime)=")
        # The programs looked up below the scratch root.
        copy = os.path.join(self.top, "pyrelle.service")
        with open(copy, "w") as f:
            f.write(unit.replace("ExecStart=/usr/", "ExecStart=%s/usr/" % self.root)
                    .replace("ExecReload=/usr/", "ExecReload=%s/usr/" % self.root))
        r = run(["systemd-analyze", "verify", copy],
                env=dict(os.environ, MANPATH=self.path("usr/share/man"), SYSTEMD_LOG_COLOR="0"))
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        r = run(["systemd-analyze", "security", "--offline=true", "--no-pager", copy],
                env=dict(os.environ, SYSTEMD_LOG_COLOR="0", SYSTEMD_COLORS="0"))
        m = re.search(r"Overall exposure level for pyrelle.service: (\d+\.\d)", r.stdout)
        self.assertTrue(m, r.stdout)
        sys.stderr.write("\n[systemd-analyze security --offline: exposure %s]\n" % m.group(1))
        self.assertLessEqual(float(m.group(1)), 4.5, r.stdout)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed (scripts/install-deps.sh installs it)")
    def test_lintian_finds_no_error_or_warning_and_the_binaries_are_hardened(self):
        r = run(["lintian", "--display-info", "--pedantic", self.deb])
        tags = [line for line in r.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        sys.stderr.write("\n[lintian: %d errors, %d warnings, %d other tags]\n" % (
            sum(t[0] == "E" for t in tags), sum(t[0] == "W" for t in tags), sum(t[0] not in "EW" for t in tags)))
        self.assertEqual([t for t in tags if t[0] in "EW"], [], r.stdout)
        # bindnow, fortify, PIE, stack protector: what the release build's flags give.
        self.assertEqual([t for t in tags if "hardening-" in t], [])
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_one_version_for_package_daemon_and_client(self):
        package = run(["dpkg-deb", "-f", self.deb, "Version"]).stdout.strip()
        self.assertEqual(run([self.path("usr/sbin/Pyrelle"), "--version"]).stdout, "Pyrelle %s\n" % package)
        self.assertEqual(run([self.path("usr/bin/pyrelle"), "--version"]).stdout, "pyrelle %s\n" % package)
        maintainer = run(["dpkg-deb", "-f", self.deb, "Maintainer"]).stdout.strip()
        self.assertNotIn("localhost", maintainer)
        with gzip.open(self.path("usr/share/doc/pyrelle/changelog.gz"), "rt") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith("pyrelle (%s) " % package), changelog)
        self.assertIn(" -- %s  " % maintainer, changelog)

    def man_page(self, rel):
        with gzip.open(self.path(rel), "rt") as f:
            return f.read()

    def test_the_man_pages_format_cleanly_and_list_the_items_with_their_defaults(self):
        version = run([self.path("usr/sbin/Pyrelle"), "--version"]).stdout.split()[-1]
        for page in ("usr/share/man/man8/Pyrelle.8.gz", "usr/share/man/man1/pyrelle-sim.1.gz",
                     "usr/share/man/man1/pyrelle.1.gz"):
            source = self.man_page(page)
            r = subprocess.run(["groff", "-man", "-ww", "-z"], input=source, capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr), (0, ""), page)
            # A release date and the one version, and the exit statuses.
            self.assertRegex(source.split("\n", 1)[0], r'^\.TH \S+ [18] "\d{4}-\d\d-\d\d" "[Pp]yrelle %s"'
                             % re.escape(version), page)
            self.assertIn(".SH EXIT STATUS\n", source, page)
        text = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=200n"], capture_output=True, text=True,
                              input=self.man_page("usr/share/man/man8/Pyrelle.8.gz")).stdout
        for entry in (r"spoolDir\s+\(String, default /var/spool/Pyrelle\)",
                      r"portNo\s+\(Integer, default 12411\)",
                      r"anonymousUse\s+\(Boolean, default on\)",
                      r"httpDir\s+\(String, default /etc/Pyrelle/http\)",
                      r"waitForCD\s+\(integer, default 10\)"):
            self.assertRegex(text, entry)

    def test_the_user_is_made_when_missing_and_a_second_run_changes_nothing(self):
        top, root, control = make_root(self.deb, with_host_identity=False)
        try:
            first = postinst(root, control)
            self.assertEqual(first.returncode, 0, first.stdout)
            entry = [l for l in slurp(os.path.join(root, "etc/passwd")).splitlines() if l.startswith(USER + ":")]
            self.assertEqual(len(entry), 1)
            name, _, uid, gid, _, home, shell = entry[0].split(":")
            self.assertLess(int(uid), 1000)
            self.assertEqual((home, shell), ("/var/lib/pyrelle/home", "/usr/sbin/nologin"))
            groups = [l for l in slurp(os.path.join(root, "etc/group")).splitlines() if l.startswith(GROUP + ":")]
            self.assertEqual([g.split(":")[2] for g in groups], [gid])
            st = os.stat(os.path.join(root, "var/spool/Pyrelle"))
            self.assertEqual((st.st_uid, st.st_gid), (int(uid), int(gid)))
            before = slurp(os.path.join(root, "etc/passwd")) + slurp(os.path.join(root, "var/lib/dpkg/statoverride"))
            second = postinst(root, control)
            self.assertEqual(second.returncode, 0, second.stdout)
            after = slurp(os.path.join(root, "etc/passwd")) + slurp(os.path.join(root, "var/lib/dpkg/statoverride"))
            self.assertEqual(before, after)

            # Removing takes the set-user-id copies away; purging also the
            # configuration, the directories and the stat overrides.
            env = dict(os.environ, DPKG_ROOT=root, DPKG_MAINTSCRIPT_NAME="postrm", DPKG_MAINTSCRIPT_PACKAGE="pyrelle")
            removed = run([os.path.join(control, "postrm"), "remove"], env=env)
            self.assertEqual(removed.returncode, 0, removed.stdout)
            for rel in TOOL_COPIES:
                self.assertFalse(os.path.lexists(os.path.join(root, rel)), rel)
            # Removed, the unit is masked as debhelper's snippets do; purged,
            # the mask and the enablement are gone.
            wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants/pyrelle.service")
            mask = os.path.join(root, "etc/systemd/system/pyrelle.service")
            self.assertEqual(os.readlink(mask), "/dev/null")
            self.assertTrue(os.path.exists(os.path.join(root, "etc/Pyrelle/config")))
            purged = run([os.path.join(control, "postrm"), "purge"], env=env)
            self.assertEqual(purged.returncode, 0, purged.stdout)
            self.assertFalse(os.path.lexists(mask))
            self.assertFalse(os.path.lexists(wants))
            for rel in ("etc/Pyrelle/config", "etc/Pyrelle/config-root", "etc/Pyrelle/accounts",
                        "var/spool/Pyrelle", "var/log/Pyrelle", "var/lib/pyrelle"):
                self.assertFalse(os.path.lexists(os.path.join(root, rel)), rel)
            self.assertEqual(slurp(os.path.join(root, "var/lib/dpkg/statoverride")), "")
            # The package's own files stay for dpkg to remove.
            self.assertTrue(os.path.exists(os.path.join(root, "etc/Pyrelle/config.eg")))
        finally:
            shutil.rmtree(top, ignore_errors=True)

    # ---- the installed daemon

    def start_installed_daemon(self, as_unit=False):
        """The installed configuration with its installed paths moved below
        the scratch root, simulation on, a free port; the daemon started as
        root in the foreground, logging to its file; as_unit: as its unit
        starts it (see start_as_unit)."""
        config = self.path("etc/Pyrelle/config")
        lines = []
        for line in slurp(config).splitlines():
            if not line.startswith("#") and "=" in line:
                key, value = (part.strip() for part in line.split("=", 1))
                if key in ("simulation", "portNo", "logLevel"):
                    continue
                if value.startswith(("/usr/lib/pyrelle", "/usr/share/pyrelle", "/var/", "/etc/Pyrelle")):
                    line = "%s = %s%s" % (key, self.root, value)
            lines.append(line)
        self.port = free_port()
        lines += ["simulation = on", "portNo = %d" % self.port, "logLevel = 4"]
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.simdir = self.path("var/lib/pyrelle/home/sim")
        os.makedirs(self.simdir, exist_ok=True)
        os.chown(self.simdir, self.uid, self.gid)
        self.env = dict(os.environ, PyrelleConfig=config, pidFile=os.path.join(self.top, "Pyrelle.pid"),
                        PYRELLE_SIM_DIR=self.simdir)
        r = run([self.path("usr/bin/pyrelle-sim"), "create", "cd", "dvd"], env=self.env)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.log = self.path("var/log/Pyrelle/log")
        for name in os.listdir(self.path("var/log/Pyrelle")):  # left by an earlier start
            left = self.path("var/log/Pyrelle/" + name)
            if os.path.isdir(left):  # the receipts
                shutil.rmtree(left)
            else:
                os.remove(left)
        if as_unit:
            self.start_as_unit()
            return
        self.daemon = subprocess.Popen([self.path("usr/sbin/Pyrelle"), "--fg"], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, cwd="/")
        self.addCleanup(self.stop_daemon)
        self.assertTrue(wait_until(lambda: "waiting for request..." in slurp(self.log), 30), slurp(self.log))

    def start_as_unit(self):
        """The daemon started with the unit's command line, under the parts
        of its sandbox that need no service manager: a mount namespace in
        which the scratch root is read-only but for the unit's
        ReadWritePaths (ProtectSystem=strict), its CapabilityBoundingSet
        (which also bounds the set-user-id helpers), its UMask, a runtime
        directory for the pid file, and a notification socket with a
        watchdog, as systemd gives a Type=notify service. Its standard
        output is the journal."""
        unit = self.unit()
        command = self.unit_settings(unit, "ExecStart")[0].split()
        command[0] = self.path(command[0][1:])
        writable = [self.path(p.lstrip("-")[1:]) for p in self.unit_settings(unit, "ReadWritePaths")[0].split()]
        caps = self.unit_settings(unit, "CapabilityBoundingSet")[0].split()
        bounding = ",".join(["-all"] + ["+" + c[len("CAP_"):].lower() for c in caps])
        umask = self.unit_settings(unit, "UMask")[0]
        self.notify = NotifyListener(os.path.join(self.top, "notify"))
        self.addCleanup(self.notify.close)
        runtime = os.path.join(self.top, "run")
        os.makedirs(runtime, exist_ok=True)
        self.env.update(pidFile=os.path.join(runtime, "Pyrelle.pid"), NOTIFY_SOCKET=self.notify.path,
                        WATCHDOG_USEC="400000")
        sandbox = ('set -e; root=$1; shift; mount --make-rprivate /; '
                   'mount --bind "$root" "$root"; mount -o remount,bind,ro "$root"; '
                   'for p in %s; do mount --bind "$p" "$p"; mount -o remount,bind,rw "$p"; done; '
                   'umask %s; exec setpriv --bounding-set %s -- "$@"'
                   % (" ".join("'%s'" % p for p in writable), umask, bounding))
        self.journal = os.path.join(self.top, "journal")
        with open(self.journal, "w") as out:
            self.daemon = subprocess.Popen(["unshare", "--mount", "sh", "-c", sandbox, "sh", self.root] + command,
                                           env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=subprocess.STDOUT, cwd="/")
        self.addCleanup(self.stop_daemon)

    def stop_daemon(self):
        if self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()

    def http_get(self, path):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data.decode("latin-1")
                data += chunk

    def test_the_installed_daemon_takes_its_user_and_passes_every_check(self):
        from test_checks import greeting
        self.start_installed_daemon()
        log = slurp(self.log)
        self.assertIn("uid = %d, euid = %d, gid = %d, egid = %d" % (self.uid, self.uid, self.gid, self.gid), log)
        self.assertNotIn("Config::reload: ", log)
        self.assertIn("writers = 2", log)
        g = greeting(self.port)
        self.assertEqual(g[-1], "OK connected", g)
        if os.path.isdir(os.path.join(SOURCE, "http")):
            page = self.http_get("/")
            self.assertRegex(page.split("\r\n", 1)[0], r"^HTTP/1\.[01] 200")
        self.burn_and_verify()
        # The installed command-line client finds its package and the drives.
        r = run([self.path("usr/bin/pyrelle"), "drives", "--port", str(self.port)],
                env=dict(os.environ, HOME=self.top))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("PYRELLE", r.stdout)
        # The password the server made for the editor is its user's alone.
        st = os.stat(self.path("etc/Pyrelle/password"))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.uid, 0o600))

    @unittest.skipUnless(shutil.which("unshare") and shutil.which("setpriv"), "needs unshare and setpriv (util-linux)")
    def test_the_daemon_as_its_unit_runs_it_notifies_logs_to_the_journal_burns_saves_and_reloads(self):
        self.start_installed_daemon(as_unit=True)
        ready = self.notify.wait_for("READY=1", 30)
        self.assertTrue(ready, slurp(self.journal))
        # READY=1 comes once the port is bound and the first reload (the
        # configuration read, the checks) is done.
        journal = slurp(self.journal)
        socket.create_connection(("127.0.0.1", self.port), timeout=10).close()
        self.assertIn("*** Pyrelle ", journal)
        self.assertIn("writers = 2", journal)
        self.assertIn("STATUS=Serving on port %d" % self.port, ready)
        self.assertNotIn("Config::reload: ", journal)
        self.assertFalse(os.path.exists(self.log), "the log goes to standard output, not to its file")
        # The accept loop pings the watchdog at half its interval (0.4 s).
        before = self.notify.count("WATCHDOG=1")
        time.sleep(1.5)
        self.assertGreaterEqual(self.notify.count("WATCHDOG=1") - before, 3)

        self.burn_and_verify()
        # The editor's save rewrites the configuration in its directory
        # (one of the unit's ReadWritePaths) and reloads it.
        from web_support import form, request
        password = slurp(self.path("etc/Pyrelle/password")).strip()
        request(self.port, "/config/features.html", method="POST",
                body=form([("verify", "on"), ("showUsers", "off"), ("password", password)]))
        self.assertIn("showUsers=off\n", slurp(self.path("etc/Pyrelle/config")))
        self.assertTrue(wait_until(lambda: "showUsers = off<br>" in request(self.port, "/config.html").text, 60))

        # The unit's ExecReload returns once the server reports the reload;
        # systemctl, which it asks for the status text, answers from what
        # the server sent to the notification socket.
        fake = os.path.join(self.top, "fakebin")
        os.makedirs(fake, exist_ok=True)
        with open(os.path.join(fake, "systemctl"), "w") as f:
            f.write("#!/bin/sh\ncat '%s'\n" % self.notify.status_file)
        os.chmod(os.path.join(fake, "systemctl"), 0o755)
        reload = self.unit_settings(self.unit(), "ExecReload")[0].replace("$MAINPID", str(self.daemon.pid)).split()
        reload[0] = self.path(reload[0][1:])
        r = run(reload, env=dict(os.environ, PATH=fake + ":" + os.environ["PATH"]), timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("sigHupHandler: reopening the log file", slurp(self.journal))
        self.assertIn("RELOADING=1", self.notify.messages())
        self.assertIn("reload 1 done", slurp(self.notify.status_file))

        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(15), 0, slurp(self.journal)[-3000:])
        self.assertTrue(self.notify.wait_for("STOPPING=1", 5))

    def burn_and_verify(self):
        """A verified burn through the installed simulation kit, whose root
        dummies give up their set-user-id identity for the server's user."""
        sys.path.insert(0, os.path.join(SOURCE, "client"))
        from pyrelle_client import NativeClient
        sim = [self.path("usr/bin/pyrelle-sim")]

        def on_line(line):
            if line == "HINT writer reserved":
                subprocess.run(sim + ["insert", "0", "CD-R"], env=self.env, check=True, stdout=subprocess.DEVNULL)
        with NativeClient("127.0.0.1", self.port, timeout=120) as c:
            c.greeting()
            self.assertEqual(c.command("setProtocol 4").final, "OK ")
            self.assertEqual(c.command("newSession").final, "OK ")
            self.assertEqual(c.upload("putFile hello.txt 6 644 1700000000", b"hello\n").final, "OK file stored")
            self.assertEqual(c.command("setRockRidge").final, "OK ")
            self.assertEqual(c.command("setVerify").final, "OK ")
            reply = c.command("burnSession", on_line)
            self.assertEqual(reply.final, "OK cdrecord success", reply.lines)
        image = run(sim + ["image", "0"], env=self.env).stdout.strip()
        self.assertIn("/hello.txt", run(["isoinfo", "-R", "-f", "-i", image]).stdout)

    @unittest.skipUnless(shutil.which("logrotate"), "logrotate is not installed (scripts/install-deps.sh installs it)")
    def test_logrotate_moves_the_log_and_the_server_writes_a_new_one(self):
        self.start_installed_daemon()
        logdir = self.path("var/log/Pyrelle")
        conf = slurp(self.path("etc/logrotate.d/pyrelle")).replace("/var/log/Pyrelle", logdir) \
            .replace("/run/Pyrelle/Pyrelle.pid", self.env["pidFile"])
        conf_path = os.path.join(self.top, "logrotate.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        r = run(["logrotate", "--force", "--state", os.path.join(self.top, "logrotate.state"), conf_path])
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertTrue(wait_until(lambda: "sigHupHandler: reopening the log file" in slurp(self.log + ".1")),
                        slurp(self.log + ".1"))
        # A connection's line goes to the new file, which belongs to the server's user.
        socket.create_connection(("127.0.0.1", self.port), timeout=10).close()
        self.assertTrue(wait_until(lambda: "accepted" in slurp(self.log), 15), slurp(self.log))
        st = os.stat(self.log)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.uid, 0o600))


if __name__ == "__main__":
    unittest.main()
