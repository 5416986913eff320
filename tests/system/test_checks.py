"""Drive discovery and the tool checks of a reload, seen from outside: the
simulation kit's virtual drives, the real recording tools of the machine and
small stand-ins for what no installed tool prints."""
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from pyrelle_harness import HELPERS, Daemon, Scratch, wait_until

KIT_BUILT = bool(HELPERS) and os.path.exists(os.path.join(HELPERS, "cdrecord-dummy"))
NEEDS_KIT = unittest.skipUnless(KIT_BUILT, "the simulation kit is not built (PYRELLE_HELPERS_DIR)")


def helper(name):
    return os.path.join(HELPERS, name)


def sim_tool_lines(mkisofs_copy):
    """Tool items for a reload in simulation: the kit's dummies and helpers,
    the machine's decoders, and the server's own copy of mkisofs."""
    return {
        "cdrecordSimulationPath": helper("cdrecord-dummy"),
        "cdrdaoSimulationPath": helper("cdrdao-dummy"),
        "growisofsSimulationPath": helper("growisofs-dummy"),
        "dvd+rw-formatSimulationPath": helper("dvd+rw-format-dummy"),
        "dvd+rw-mediainfoSimulationPath": helper("dvd+rw-mediainfo-dummy"),
        "dvd+rw-mediainfoPath": shutil.which("dvd+rw-mediainfo") or "/usr/bin/dvd+rw-mediainfo",
        "verifySimulationPath": helper("Pyrecheck-dummy"),
        "rootGatePath": helper("Pyrelift"),
        "setSchedulerPath": helper("setScheduler"),
        "mkisofsInternalPath": mkisofs_copy,
        "mkisofsPath": shutil.which("mkisofs") or "/usr/bin/mkisofs",
        "mpg123Path": shutil.which("mpg123") or "/usr/bin/mpg123",
        "ogg123Path": shutil.which("ogg123") or "/usr/bin/ogg123",
        "soxPath": shutil.which("sox") or "/usr/bin/sox",
    }


def copy_program(source, target, mode=0o755):
    shutil.copyfile(source, target)
    os.chmod(target, mode)
    return target


def greeting(port, timeout=30.0):
    """The lines of the native greeting up to its final OK or ERR line; the
    server sends it after waiting for a first byte that never comes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        data = b""
        lines = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return lines
            data += chunk
            while b"\n" in data:
                line, data = data.split(b"\n", 1)
                line = line.decode("latin-1")
                lines.append(line)
                if line.startswith("OK") or line.startswith("ERR"):
                    return lines


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class ChecksTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.bin = os.path.join(self.scratch.dir, "bin")
        os.makedirs(self.bin)
        mkisofs = shutil.which("mkisofs")
        self.assertTrue(mkisofs, "mkisofs is not installed (scripts/install-deps.sh installs it)")
        self.mkisofs_copy = copy_program(mkisofs, os.path.join(self.bin, "mkisofs"))
        self.scratch.write_root_config()
        # A server not started as root needs its root tools set-user-id root.
        self.accounts = os.path.join(self.scratch.confdir, "accounts")
        with open(self.accounts, "w"):
            pass
        os.chmod(self.accounts, 0o600)
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        self.scratch.cleanup()

    def start(self, **lines):
        self.scratch.write_config(**lines)
        d = Daemon(self.scratch)
        self.daemons.append(d)
        self.assertTrue(d.wait_for_output("waiting for request...", 20), d.output())
        return d

    def sim(self, *args):
        env = dict(os.environ, PYRELLE_SIM_DIR=self.scratch.simdir)
        subprocess.run([helper("pyrelle-sim")] + list(args), env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @NEEDS_KIT
    def test_virtual_drives_are_discovered(self):
        if os.geteuid() != 0:
            self.skipTest("the kit's root tools would have to be set-user-id root")
        self.sim("create", "cd", "dvd")
        lines = sim_tool_lines(self.mkisofs_copy)
        # The CD writer's speed item, set by the administrator, raises maxSpeed.
        lines["device.PYRELLE52MAX-1.CD-R"] = "60"
        d = self.start(**lines)
        out = d.output()
        self.assertNotIn("Config::reload: ", out)
        self.assertIn("writers = 2", out)
        self.assertRegex(out, r"writer = 0,0,0, writerRawDevice = /dev/(scd|sr)0\n")
        self.assertRegex(out, r"writer = 0,1,0, writerRawDevice = /dev/(scd|sr)1\n")
        self.assertIn("cdrecord = " + helper("cdrecord-dummy"), out)
        g = greeting(self.scratch.port)
        self.assertEqual(g[-1], "OK connected", g)
        self.assertIn("HINT maxSpeed 60", g)
        self.assertIn("HINT copySupport", g)

    def test_real_cdrecord_without_drives(self):
        if os.geteuid() != 0:
            self.skipTest("the server's copies of cdrecord and cdrdao must run as root")
        tools = {}
        for name in ("cdrecord", "cdrdao", "growisofs", "dvd+rw-format", "dvd+rw-mediainfo", "mpg123", "ogg123", "sox"):
            tools[name] = shutil.which(name)
            self.assertTrue(tools[name], name + " is not installed (scripts/install-deps.sh installs it)")
        scan = subprocess.run([tools["cdrecord"], "-scanbus"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if scan.returncode == 0:
            self.skipTest("this machine has a drive: cdrecord -scanbus succeeds")
        executable = lambda p: p if os.access(p, os.X_OK) else self.mkisofs_copy  # any program will do
        lines = {
            "simulation": "off",
            "cdrecordInternalPath": copy_program(tools["cdrecord"], os.path.join(self.bin, "cdrecord")),
            "cdrecordPath": tools["cdrecord"],
            "cdrdaoInternalPath": copy_program(tools["cdrdao"], os.path.join(self.bin, "cdrdao")),
            "cdrdaoPath": tools["cdrdao"],
            "growisofsPath": tools["growisofs"],
            "dvd+rw-formatPath": tools["dvd+rw-format"],
            "dvd+rw-mediainfoPath": tools["dvd+rw-mediainfo"],
            "mkisofsInternalPath": self.mkisofs_copy,
            "mkisofsPath": shutil.which("mkisofs"),
            "mpg123Path": tools["mpg123"],
            "ogg123Path": tools["ogg123"],
            "soxPath": tools["sox"],
            "setSchedulerPath": executable(helper("setScheduler")),
            "verifyPath": executable(helper("Pyrecheck")),
            "rootGatePath": executable(helper("Pyrelift")),
        }
        d = self.start(**lines)
        out = d.output()
        # Every tool check passed before the bus scan; the copies are the same programs.
        self.assertIn("cdrecord = " + lines["cdrecordInternalPath"], out)
        self.assertNotIn("is not up to date", out)
        # The problem carries cdrecord's own reason.
        self.assertRegex(out, r"Config::reload: Error running \"cdrecord -scanbus\": .*Cannot open SCSI driver")
        g = greeting(self.scratch.port)
        self.assertRegex(g[-1], r"^ERR server configuration error - see http://.*:%d/ for details$" % self.scratch.port)

    @NEEDS_KIT
    def test_tools_the_server_refuses(self):
        if os.geteuid() != 0:
            self.skipTest("the kit's root tools would have to be set-user-id root")
        cases = [
            ("growisofsSimulationPath",
             write_script(os.path.join(self.bin, "growisofs-old"),
                          "#!/bin/sh\necho '* growisofs by <appro@fy.chalmers.se>, version 5.9,'\n"),
             "growisofs 5.9 is to old", "/config/error/dvd+rw-tools.html"),
            ("ogg123Path",
             write_script(os.path.join(self.bin, "ogg123-rc"), "#!/bin/sh\necho 'ogg123 from vorbis-tools 1.0rc3'\n"),
             "ogg123 from vorbis-tools 1.0rc3 does not work with Pyrelle. Get 1.0!", "/config/error/ogg123.html"),
            # A cdrecord that names resmgr anywhere in its file; it works otherwise.
            ("cdrecordSimulationPath",
             write_script(os.path.join(self.bin, "cdrecord-resmgr"),
                          "#!/bin/sh\n# linked with resmgr\nexec '%s' \"$@\"\n" % helper("cdrecord-dummy")),
             "cdrecord with resmgr patch", "/config/error/resmgrPatch.html"),
            ("soxPath", os.path.join(self.bin, "no-sox"),
             "The tool sox (%s) does not exist" % os.path.join(self.bin, "no-sox"), "/config/tools.html"),
        ]
        for key, path, message, hint in cases:
            with self.subTest(key=key):
                lines = sim_tool_lines(self.mkisofs_copy)
                lines[key] = path
                d = self.start(**lines)
                out = d.output()
                self.assertIn("Config::reload: %s\n" % message, out)
                self.assertIn("hint: %s\n" % hint, out)
                d.stop()

    @NEEDS_KIT
    def test_drives_are_asked_what_they_write(self):
        if os.geteuid() != 0:
            self.skipTest("the kit's root tools would have to be set-user-id root")
        # Real drive names that give the name guess nothing: a DVD writer
        # without "DVD-RW" or "DVD+", a CD writer without "CD-R" or "RW";
        # two buses, a disk between them, wodim's silence and spelling.
        self.sim("create",
                 "cd", "--vendor", "LITE-ON", "--product", "52MAX", "--speeds", "52", "--inquiry-version", "2",
                 "disk", "--address", "2,1,0",
                 "dvd", "--vendor", "HL-DT-ST", "--product", "DVDRAM GSA-4163B", "--revision", "A101",
                 "--speeds", "40,5", "--address", "2,0,0")
        self.sim("bus", "tool", "wodim")
        d = self.start(DVDSupport="on", **sim_tool_lines(self.mkisofs_copy))
        out = d.output()
        self.assertNotIn("Config::reload: ", out)
        self.assertIn("writers = 2", out)
        self.assertIn("writer = 2,0,0, writerRawDevice = ", out)
        self.assertIn("<-prcap>", out)
        self.assertNotIn("guessing from the name", out)
        g = greeting(self.scratch.port)
        self.assertEqual(g[-1], "OK connected", g)
        self.assertIn("HINT maxSpeed 52", g)
        self.assertIn("HINT DVD-R DVD-RW DVD+R DVD+RW", g)

    @NEEDS_KIT
    def test_scan_failures(self):
        if os.geteuid() != 0:
            self.skipTest("the kit's root tools would have to be set-user-id root")
        # The plain scan fails, the ATAPI scan finds the drives: they are used.
        self.sim("bus", "scan", "atapi-only")
        d = self.start(**sim_tool_lines(self.mkisofs_copy))
        out = d.output()
        self.assertNotIn("Config::reload: ", out)
        self.assertIn("writer = ATAPI:0,1,0, writerRawDevice = ", out)
        g = greeting(self.scratch.port)
        self.assertEqual(g[-1], "OK connected", g)
        self.assertIn("HINT DVD-R DVD-RW DVD+R DVD+RW", g)
        d.stop()
        # Every scan fails: the problem says why, in cdrecord's words.
        self.sim("bus", "scan", "fail")
        d = self.start(**sim_tool_lines(self.mkisofs_copy))
        out = d.output()
        self.assertRegex(out, r"Config::reload: Error running \"cdrecord -scanbus\": cdrecord-dummy: Permission "
                              r"denied\. .*Make sure you are root\.")
        g = greeting(self.scratch.port)
        self.assertRegex(g[-1], r"^ERR server configuration error")


    @NEEDS_KIT
    def test_a_stale_copy_of_mkisofs_is_only_a_warning(self):
        if os.geteuid() != 0:
            self.skipTest("the kit's root tools would have to be set-user-id root")
        with open(self.mkisofs_copy, "ab") as f:
            f.write(b"\0")
        d = self.start(**sim_tool_lines(self.mkisofs_copy))
        out = d.output()
        self.assertIn("Config::reload: warning: The copy of mkisofs is not up to date\n", out)
        self.assertNotIn("Config::reload: Error", out)
        self.assertNotRegex(out, r"Config::reload: (?!warning)")
        self.assertIn("writers = ", out)
        g = greeting(self.scratch.port)
        self.assertEqual(g[-1], "OK connected", g)



class EndlessToolTest(unittest.TestCase):
    """A tool that never ends: the check gives up after its time limit, the
    problem names the tool, and the server answers within seconds."""

    def setUp(self):
        from web_support import site_daemon
        self.bin = tempfile.mkdtemp(prefix="pyrelle-endless-")
        sox = write_script(os.path.join(self.bin, "sox"), "#!/bin/sh\nexec sleep 600\n")
        # One that reads its input for ever: it is given none.
        mpg123 = write_script(os.path.join(self.bin, "mpg123"), "#!/bin/sh\nexec cat\n")
        start = time.monotonic()
        self.scratch, self.daemon = site_daemon(soxPath=sox, mpg123Path=mpg123, audioCDSupport="on",
                                                MP3decoding="on")
        self.started = time.monotonic() - start
        self.sox = sox

    def tearDown(self):
        self.daemon.stop()
        self.scratch.cleanup()
        shutil.rmtree(self.bin, ignore_errors=True)

    def test_the_server_answers_and_names_the_tool(self):
        from pyrelle_client import NativeClient
        from web_support import request
        self.assertLess(self.started, 15)
        # The port is bound before the first reload's checks end.
        line = "Config::reload: Cannot run mpg123 (%s)\n" % os.path.join(self.bin, "mpg123")
        self.daemon.wait_for_output(line, timeout=30)
        self.assertIn(line, self.daemon.output())
        # The next check is sox's; each reload (the status page asks for one
        # while the configuration is broken) ends at the limit.
        write_script(os.path.join(self.bin, "mpg123"), "#!/bin/sh\necho 'Version 1.25'\n")
        for attempt in range(2):
            start = time.monotonic()
            page = request(self.scratch.port, "/status.html", timeout=30).text
            self.assertLess(time.monotonic() - start, 15)
        self.assertIn("The tool sox (%s) did not finish within 5 seconds" % self.sox, page)
        self.assertIn('href="/config/error/sox.html"', page)
        start = time.monotonic()
        client = NativeClient("127.0.0.1", self.scratch.port, 30)
        try:
            client.send_raw(b"PYRL\r\n")
            g = client.greeting()
            self.assertFalse(g.ok)
            self.assertIn("server configuration error", g.final)
        finally:
            client.close()
        self.assertLess(time.monotonic() - start, 15)


if __name__ == "__main__":
    unittest.main()
