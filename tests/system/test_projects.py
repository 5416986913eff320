"""Projects: recording command lines with saveProject, reading them back
with loadProject, listing them with listProjects; anonymous connections."""
import os
import unittest

from session_support import Server


class ProjectsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.user, cls.anonymous = cls.server.clients(2)
        cls.server.login(cls.user, "bob")

    @classmethod
    def tearDownClass(cls):
        cls.user.close()
        cls.anonymous.close()
        cls.server.stop()

    def test_project_recorded_loaded_and_listed(self):
        c = self.user
        home = os.path.join(self.server.scratch.home, "bob")
        self.assertEqual(c.command("saveProject p1").final, "OK ")
        recorded = ["add x", "mkdir y 755 0", "mv a b", "rm z", "type data", "ADD Upper"]
        for line in recorded[:3]:
            r = c.command(line)
            self.assertEqual((r.lines, r.final), ([], "OK "), line)
        # list runs and keeps the recording going.
        self.assertEqual(c.command("list .").final, "OK list done")
        for line in recorded[3:]:
            self.assertEqual(c.command(line).final, "OK ", line)
        # Any other command ends the recording, then runs.
        self.assertEqual(c.command("newSession p1").final, "OK ")
        self.assertEqual(c.command("add late").final, "ERR unknown command")
        with open(os.path.join(home, "p1")) as f:
            self.assertEqual(f.read(), "".join(l + "\n" for l in recorded))
        self.assertEqual(c.upload("putFile f 3 644 0", b"abc").final, "OK file stored")
        self.assertEqual(c.command("closeSession").final, "OK ")

        r = c.command("loadProject p1")
        self.assertEqual((r.lines, r.final), (["HINT " + l for l in recorded], "OK "))
        self.assertEqual(c.command("saveProject sub/p%202").final, "OK ")
        self.assertEqual(c.command("noop").final, "OK ")  # ends the (empty) recording
        r = c.command("listProjects")
        self.assertEqual(r.final, "OK ")
        mtime = lambda name: int(os.stat(os.path.join(home, name)).st_mtime)
        self.assertEqual(sorted(r.lines), ["HINT p1 1 1 1 %d" % mtime("p1"), "HINT sub 0 0 0 %d" % mtime("sub")])
        self.assertTrue(os.path.isfile(os.path.join(home, "sub", "p 2")))

        cases = [("loadProject nosuch", "ERR Cannot open %s/nosuch" % home),
                 ("saveProject ../other", "ERR file name contains /../"),
                 ("loadProject a/../../b", "ERR file name contains /../"),
                 ("saveProject", "ERR error in command")]
        for line, final in cases:
            self.assertEqual(c.command(line).final, final, line)

    def test_anonymous_connection(self):
        c = self.anonymous
        home = self.server.scratch.home
        cases = [("saveProject p", "ERR Not logged in."), ("loadProject p", "ERR Not logged in."),
                 # the anonymous user text, which no account name can be
                 ("listProjects", "ERR Cannot open the directory %s/:unknown" % home)]
        for line, final in cases:
            self.assertEqual(c.command(line).final, final, line)
        # Client words shape the anonymous name; they must not lead out of the home directory.
        outside = os.path.join(self.server.scratch.dir, "..-x")
        os.makedirs(outside)
        open(os.path.join(outside, "secret"), "w").close()
        self.assertEqual(c.command("system ../..").final, "OK ")
        self.assertEqual(c.command("user noID x").final, "OK ")
        r = c.command("listProjects")
        self.assertEqual((r.lines, r.final), ([], "ERR Cannot open the directory %s/:../..-x" % home))


if __name__ == "__main__":
    unittest.main()
