"""The example session of docs/protocol.md, replayed against the daemon in
simulation mode: every command of it gets the final reply the document
shows, and the burn sends the document's HINT lines in its order."""
import ast
import os
import re
import subprocess
import unittest

from pyrelle_harness import HELPERS, Daemon, Scratch

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "protocol.md")


def example():
    """[(command line, raw bytes, [documented reply lines])] of the example."""
    with open(DOC) as f:
        text = f.read()
    block = text.split("## A complete session", 1)[1].split("```", 2)[1]
    steps = []
    for line in block.splitlines():
        if line.startswith("C: "):
            m = re.fullmatch(r"C: (.*?)(?:\s+\+ (\d+) bytes? (\".*\"))?", line)
            data = b""
            if m.group(2):
                data = ast.literal_eval(m.group(3)).encode()
                assert len(data) == int(m.group(2)), line
            steps.append((m.group(1).rstrip(), data, []))
        elif line.startswith("S: ") and steps:
            # Notes in parentheses after wide gaps are the document's, not the server's.
            steps[-1][2].append(re.sub(r"\s{3,}\(.*\)$", "", line[3:]))
    return steps


@unittest.skipUnless(HELPERS and os.path.exists(os.path.join(HELPERS, "cdrecord-dummy")),
                     "the simulation kit is not built (PYRELLE_HELPERS_DIR)")
class ProtocolDocumentTest(unittest.TestCase):
    def setUp(self):
        s = self.scratch = Scratch()
        s.write_config(ejectOnReservation="off", **s.tool_lines())
        s.write_root_config()
        subprocess.run([os.path.join(HELPERS, "pyrelle-sim"), "insert", "0", "CD-R"],
                       env=s.env(), check=True, stdout=subprocess.DEVNULL)
        self.daemon = Daemon(s)
        self.assertTrue(self.daemon.wait_for_output("waiting for request...", 20), self.daemon.output())

    def tearDown(self):
        self.daemon.stop()
        self.scratch.cleanup()

    def test_the_example_session_runs_as_documented(self):
        steps = example()
        self.assertIn("burnSession", [c for c, _, _ in steps])
        with self.daemon.native() as c:
            self.assertEqual(c.greeting().final, "OK connected")
            for command, data, documented in steps:
                reply = c.upload(command, data) if data else c.command(command)
                self.assertEqual(reply.final, documented[-1], command)
                if command == "burnSession":
                    got = [l for l in reply.lines if l.startswith("HINT ")]
                    want = [l for l in documented if l.startswith("HINT ")]
                    pos = 0
                    for line in got:
                        if pos < len(want) and line == want[pos]:
                            pos += 1
                    self.assertEqual(pos, len(want), "documented %r, sent %r" % (want, got))


if __name__ == "__main__":
    unittest.main()
