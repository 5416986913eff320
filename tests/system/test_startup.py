"""Start-up, signals and configuration of the daemon, seen from outside."""
import os
import signal
import socket
import time
import unittest

from pyrelle_harness import BIN, Daemon, NotifyListener, Scratch, slurp, wait_until
import subprocess


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.scratch.write_config()
        self.scratch.write_root_config()
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        self.scratch.cleanup()

    def start(self, args=("--fg", "--stdout")):
        d = Daemon(self.scratch, args)
        self.daemons.append(d)
        return d

    def test_start_lines_connection_and_sigterm(self):
        d = self.start()
        self.assertTrue(d.wait_for_output("waiting for request..."), d.output())
        out = d.output()
        self.assertRegex(out, r"\d{6} T\d{5,} L1 \*\*\* Pyrelle 2\.6\.3, \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}")
        self.assertRegex(out, r"L1 uid = %d, euid = %d, gid = %d, egid = %d" %
                         (os.getuid(), os.geteuid(), os.getgid(), os.getegid()))
        self.assertIn("Config::reload() started", out)

        s = d.connect()
        self.assertTrue(d.wait_for_output("Connection 1 accepted"), d.output())
        s.close()

        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(10), 0)
        self.assertIn("sigTermHandler: preparing for termination", d.output())

    def test_log_file_reopened_on_sighup(self):
        d = self.start(("--fg",))
        logfile = os.path.join(self.scratch.logdir, "log")
        self.assertTrue(wait_until(lambda: "waiting for request..." in self.scratch.read_log()),
                        self.scratch.read_log())
        self.assertIn("*** Pyrelle 2.6.3, ", self.scratch.read_log())
        self.assertEqual(d.output(), "")  # nothing on stdout without --stdout

        moved = logfile + ".1"
        os.rename(logfile, moved)
        d.proc.send_signal(signal.SIGHUP)
        # The handler logs into the old file, then reopens.
        self.assertTrue(wait_until(lambda: "sigHupHandler: reopening the log file" in slurp(moved)))
        s = d.connect()
        s.close()
        self.assertTrue(wait_until(lambda: os.path.exists(logfile) and "accepted" in slurp(logfile)))
        self.assertNotIn("*** Pyrelle", slurp(logfile))

        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(10), 0)

    def test_service_manager_hears_ready_reload_watchdog_and_stopping(self):
        # As systemd runs it (Type=notify): READY=1 once the port is bound
        # and the first reload is over, its status counting the reloads that
        # SIGHUP makes, WATCHDOG=1 from the accept loop, STOPPING=1 at the end.
        notify = NotifyListener(os.path.join(self.scratch.dir, "notify"))
        self.addCleanup(notify.close)
        env = dict(self.scratch.env(), NOTIFY_SOCKET=notify.path, WATCHDOG_USEC="300000")
        d = Daemon(self.scratch, env=env)
        self.daemons.append(d)
        ready = notify.wait_for("READY=1", 30)
        self.assertEqual(ready, "READY=1\nSTATUS=Serving on port %d" % self.scratch.port, d.output())
        self.assertIn("Config::reload() started", d.output())
        d.connect().close()
        before = notify.count("WATCHDOG=1")
        time.sleep(1.2)
        self.assertGreaterEqual(notify.count("WATCHDOG=1") - before, 3)
        d.proc.send_signal(signal.SIGHUP)
        done = notify.wait_for("STATUS=Serving on port %d; reload 1 done" % self.scratch.port, 10)
        self.assertTrue(done, notify.messages())
        messages = notify.messages()
        self.assertLess(messages.index("RELOADING=1"), messages.index(done))
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(10), 0)
        self.assertTrue(notify.wait_for("STOPPING=1", 5), notify.messages())

    def test_help_version_and_unknown_arguments(self):
        # --help: the usage on standard output, status 0; an unknown
        # argument, whatever came before: the usage on standard error, 2.
        for args, code, stream in ((["--help"], 0, "stdout"), (["--fg", "-x"], 2, "stderr"),
                                   (["--stdout", "fg"], 2, "stderr")):
            r = subprocess.run([BIN] + args, capture_output=True, text=True, timeout=10,
                               env=self.scratch.env())
            self.assertEqual(r.returncode, code, args)
            self.assertEqual(r.stdout if stream == "stderr" else r.stderr, "", args)
            lines = getattr(r, stream).split("\n")
            self.assertEqual(lines[0], "Pyrelle 2.6.3")
            self.assertEqual(lines[2], "Usage: %s [options]" % BIN)
            self.assertEqual(lines[3], "\t--fg\t\tdo not go to the background")
            self.assertEqual(lines[4], "\t--stdout\twrite the log to stdout")
            self.assertFalse(os.path.exists(self.scratch.pidfile))
        r = subprocess.run([BIN, "--version"], capture_output=True, text=True, timeout=10, env=self.scratch.env())
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Pyrelle 2.6.3\n", ""))
        self.assertFalse(os.path.exists(self.scratch.pidfile))

    def test_background_pid_file_names_serving_process(self):
        d = self.start(())
        self.assertEqual(d.proc.wait(10), 0)  # the parent leaves at once
        self.assertTrue(wait_until(lambda: os.path.exists(self.scratch.pidfile)))
        pid = int(slurp(self.scratch.pidfile))
        self.assertNotEqual(pid, d.proc.pid)
        try:
            self.assertTrue(wait_until(lambda: "waiting for request..." in self.scratch.read_log()))
            s = socket.create_connection(("127.0.0.1", self.scratch.port), timeout=5)
            s.close()
            self.assertTrue(wait_until(lambda: "Connection 1 accepted" in self.scratch.read_log()))
            self.assertEqual(slurp(self.scratch.pidfile), "%d\n" % pid)
        finally:
            os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % pid) or
                                   slurp("/proc/%d/stat" % pid).split()[2] == "Z"))
        self.assertIn("sigTermHandler: preparing for termination", self.scratch.read_log())

    def test_broken_line_becomes_problem(self):
        lines = self.scratch.base_lines()
        text = "".join("%s=%s\n" % kv for kv in lines.items()) + "maxCopies=many\nbogusKey=1\n"
        self.scratch.write_config(text)
        d = self.start()
        self.assertTrue(d.wait_for_output("waiting for request..."), d.output())
        out = d.output()
        n = len(lines) + 1
        self.assertIn('Error in %s: line %d: "maxCopies=many": invalid integer value' %
                      (self.scratch.config, n), out)
        self.assertNotIn("unknown symbol", out)  # only the first error is reported

    def test_missing_config_is_generated(self):
        os.remove(self.scratch.config)
        d = self.start()
        # The files are made by the first read of the configuration, right
        # after the arguments; the server then runs on the defaults.
        paths = [self.scratch.config] + [os.path.join(self.scratch.confdir, n)
                                         for n in ("greeting", "waitForCD")]
        self.assertTrue(wait_until(lambda: all(os.path.exists(p) and os.path.getsize(p) for p in paths)))
        d.stop()
        text = slurp(self.scratch.config)
        self.assertTrue(text.startswith("# Configuration of Pyrelle\n# See config.html for details\n\n"))
        for title in ("# 1. Features", "# 2. Server", "# 3. Directories", "# 4. Cache",
                      "# 5. CD-ROM(s) and CD-writer(s)", "# 6. Programs", "# 7. Options"):
            self.assertIn("\n%s\n\n" % title, text)
        self.assertIn("portNo=12411\n", text)
        self.assertIn("CDwriters=auto\n", text)
        self.assertIn("#debug=Process,Server::noDisc()\n", text)
        self.assertIn("This is the contents of %s." % paths[1], slurp(paths[1]))
        # Every user reads the waitForCD text at every burn: it does not name its file.
        self.assertIn("Please insert a $medium and wait", slurp(paths[2]))
        self.assertNotIn("This is the contents", slurp(paths[2]))


if __name__ == "__main__":
    unittest.main()
