"""SIGTERM while a burn is in progress: the recorder is stopped, the burn
is recorded as "terminated", and the server ends with status 0 within
seconds, leaving no recorder running.
"""
import os
import signal
import time
import unittest

from burn_support import BurnServer, read_until, upload_tree, wait_for


def recorders_of(simdir):
    """Pids of simulation recorders that work on the given state directory."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if b"cdrecord-dummy" in cmd and ("PYRELLE_SIM_DIR=" + simdir).encode() in env:
            pids.append(int(pid))
    return pids


class BurnAtSigtermTest(unittest.TestCase):
    def test_sigterm_during_a_write_terminates_the_burn(self):
        s = BurnServer(drives=("cd",))
        self.addCleanup(s.stop)
        s.sim("speed", 1)
        s.sim("insert", 0, "CD-R")
        c = s.clients(1)[0]
        self.addCleanup(c.close)
        s.login(c, "burner")
        self.assertEqual(c.command("newSession late").final, "OK ")
        upload_tree(c, {"big.bin": os.urandom(6 * 1024 * 1024)})
        c.send_line("burnSession")
        # Well into the write: a progress line has come.
        lines = read_until(c, lambda l: l.startswith("HINT Track 01: "))
        self.assertTrue(lines and lines[-1].startswith("HINT Track 01: "), lines[-5:])
        self.assertTrue(recorders_of(s.scratch.simdir), "no recorder runs")
        started = time.monotonic()
        s.daemon.proc.send_signal(signal.SIGTERM)
        status = s.daemon.proc.wait(20)
        self.assertEqual(status, 0, s.log()[-3000:])
        self.assertLess(time.monotonic() - started, 10)
        self.assertTrue(wait_for(lambda: not recorders_of(s.scratch.simdir), 5), "a recorder is left running")
        record = s.session_log()[-1].split()
        self.assertEqual(record[6:], ["S", "terminated"], record)


if __name__ == "__main__":
    unittest.main()
