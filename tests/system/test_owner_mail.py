"""Mail when a job ends: the owner of an account gets the result of an
offline burn, finished or failed, in the demo's stand-in for mail; a short
burn that waited for its client sends nothing."""
import os
import re
import unittest

from pyrelle_harness import SharedServer
from burn_support import BurnServer, upload_tree, wait_for

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo.sh")


def demo_mail_program(scratch_dir):
    """The demo's stand-in for mail, as demo.sh writes it for a scratch directory."""
    with open(DEMO) as f:
        script = f.read()
    body = re.search(r'cat > "\$s/bin/mail" <<MAIL\n(.*?)\nMAIL\n', script, re.S).group(1)
    return body.replace("\\$", "\0").replace("$s", scratch_dir).replace("\0", "$") + "\n"


class OwnerMailTest(SharedServer, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BurnServer(drives=("cd", "cd"), mailOwnerAfterSeconds=3600)
        cls.pool = cls.server.clients(5)
        s = cls.server
        # Accounts first, with the harness's mail program; then the demo's.
        for name in ("owner", "other"):
            c = cls.pool[-1]
            s.login(c, name)
            c.command("quit")
            cls.pool.pop().close()
        cls.boxes = os.path.join(s.scratch.dir, "mail")
        os.makedirs(cls.boxes)
        with open(os.path.join(s.maildir, "mail"), "w") as f:
            f.write(demo_mail_program(s.scratch.dir))

    def box(self, address):
        try:
            with open(os.path.join(self.boxes, address)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def fresh_discs(self, *faults):
        """A blank CD-R in each drive, once the last burn gave its drive back."""
        s = self.server
        self.assertTrue(wait_for(s.writers_free, 20))
        for drive in (0, 1):
            s.sim("fault", drive, "clear")
            s.sim("insert", drive, "CD-R")
            for fault in faults:
                s.sim("fault", drive, fault)

    def client(self, name):
        return self.session_client(name)

    def test_offline_burns_are_mailed_to_their_owner_and_a_short_one_is_not(self):
        s = self.server
        self.fresh_discs()
        c = self.client("owner")
        upload_tree(c, {"off.txt": b"offline\n"})
        self.assertEqual(c.command("burnSession offline").final, "OK burning offline")
        c.close()
        # The mail program writes the subject and the text separately: wait for the whole text.
        self.assertTrue(wait_for(lambda: re.search(r"\nReceipt .*files\n", self.box("owner@example.org")), 30), s.log()[-2000:])
        mail = self.box("owner@example.org")
        self.assertTrue(mail.startswith("Subject: Pyrelle: your job has finished\n\n"), mail)
        self.assertIn("Your burn on the Pyrelle server has finished.", mail)
        self.assertIn("Result: OK\n", mail)
        self.assertIn("Medium: CD-R\n", mail)
        self.assertRegex(mail, r"Receipt [0-9]+-[0-9]+-[0-9]+: image [0-9]+ bytes, sha256 [0-9a-f]{64}; 1 files\n")

        # A failed offline burn is mailed too, with the reason.
        self.fresh_discs("verify-mismatch")
        c = self.client("owner")
        upload_tree(c, {"bad.bin": os.urandom(20000)})
        self.assertTrue(c.command("setVerify").ok)
        self.assertEqual(c.command("burnSession offline").final, "OK burning offline")
        c.close()
        self.assertTrue(wait_for(lambda: re.search(r"your job failed\n\n.*\nMedium: CD-R\n", self.box("owner@example.org"), re.S), 30),
                        s.log()[-2000:])
        failed = self.box("owner@example.org")[len(mail):]
        self.assertTrue(failed.startswith("Subject: Pyrelle: your job failed\n\n"), failed)
        self.assertIn("Result: 1 verify errors\n", failed)
        self.assertNotIn("Receipt", failed)

        # A burn that stays with its client and is shorter than the limit: no mail.
        self.fresh_discs()
        c = self.client("other")
        upload_tree(c, {"on.txt": b"online\n"})
        self.assertEqual(c.command("burnSession").final, "OK cdrecord success")
        self.assertEqual(self.box("other@example.org"), "")


if __name__ == "__main__":
    unittest.main()
