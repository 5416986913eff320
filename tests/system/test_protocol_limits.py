"""Greetings that refuse a client, and what the greeting tells about drives."""
import os
import re
import socket
import time
import unittest

from pyrelle_harness import Daemon, HELPERS, Scratch


class GreetingLimitsTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.scratch.write_root_config()
        self.daemon = None
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        if self.daemon:
            self.daemon.stop()
        self.scratch.cleanup()

    def start(self, **items):
        s = self.scratch
        s.write_config(**dict(s.tool_lines(), **items))
        self.daemon = Daemon(s)
        self.assertTrue(self.daemon.wait_for_output("waiting for request...", 15), self.daemon.output())
        return self.daemon

    def native(self):
        c = self.daemon.native()
        self.clients.append(c)
        return c

    def test_connection_limit(self):
        d = self.start(maxOpenConnections="1")
        first = self.native()
        self.assertEqual(first.greeting().final, "OK connected")
        # A user: it has sent a command since its greeting.
        self.assertEqual(first.command("noop").final, "OK ")
        second = self.native()
        g = second.greeting()
        self.assertEqual(g.lines[0], "INFO Pyrelle Pro 2.6.3")
        self.assertEqual(g.final, "ERR 1 users (the maximum) are already connected")
        self.assertTrue(second.at_end())
        self.assertEqual(first.command("quit").final, "OK ")
        self.assertTrue(first.at_end())
        # The refused and the departed connection no longer count.
        third = self.native()
        self.assertEqual(third.greeting().final, "OK connected")
        self.assertRegex(d.output(), r"L2 peerName <127\.0\.0\.1> port = \d+")
        numbers = re.findall(r"Server::Server started", d.output())
        self.assertEqual(len(numbers), 3)

    def test_silent_connections_do_not_keep_clients_out(self):
        d = self.start(maxOpenConnections="2")
        silent = d.natives(2)
        self.clients.extend(silent)
        for c in silent:
            self.assertEqual(c.greeting_final, "OK connected")
        # Ten seconds after their greeting without a command they count as
        # silent: they hold no user's place.
        time.sleep(10.5)
        client = self.native()
        client.send_raw(b"PYRL\r\n")
        self.assertEqual(client.greeting().final, "OK connected")
        self.assertEqual(client.command("noop").final, "OK ")
        # They are still open, and a silent one that speaks now finds no
        # user's place left for it (the client and a second one hold them).
        other = self.native()
        other.send_raw(b"PYRL\r\n")
        self.assertEqual(other.greeting().final, "OK connected")
        self.assertEqual(other.command("noop").final, "OK ")
        self.assertEqual(silent[0].command("noop").final, "ERR 2 users (the maximum) are already connected")
        self.assertTrue(silent[0].at_end())

    def test_configuration_error_greeting(self):
        missing = os.path.join(self.scratch.dir, "no-such-spool")
        self.start(spoolDir=missing)
        c = self.native()
        g = c.greeting()
        self.assertEqual(g.lines[0], "INFO Pyrelle Pro 2.6.3")
        self.assertEqual(g.final, "ERR server configuration error - see http://%s:%d/ for details"
                         % (socket.gethostname(), self.scratch.port))
        self.assertTrue(c.at_end())

    @unittest.skipUnless(HELPERS and os.path.exists(os.path.join(HELPERS, "cdrecord-dummy")),
                         "the simulation kit is not built")
    def test_features_from_discovered_virtual_drives(self):
        self.start(DVDSupport="on", copySupport="on")
        c = self.native()
        g = c.greeting()
        self.assertEqual(g.final, "OK connected", g.lines)
        hints = g.hints()
        # The virtual CD writer says it writes CD-R at 48x, and the drives read CDs.
        self.assertIn("maxSpeed 48", hints)
        self.assertIn("copySupport", hints)
        dvd_words = {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW"}
        media = [h for h in hints if h.split()[0] in dvd_words]
        self.assertEqual(len(media), 1, hints)
        offered = media[0].split()
        self.assertTrue(set(offered) <= dvd_words, offered)
        # The DVD hint follows maxSpeed and the item hints, before writeProtection.
        self.assertLess(hints.index("verify"), hints.index(media[0]))
        self.assertEqual(hints[-1], "writeProtection")
        for medium in sorted(dvd_words):
            r = c.command("setMedium " + medium)
            if medium in offered:
                self.assertEqual(r.final, "OK ", medium)
            else:
                self.assertEqual(r.final, "ERR No %s writer available!" % medium)
        self.assertEqual(c.command("setSpeed 99").final, "OK ")


if __name__ == "__main__":
    unittest.main()
