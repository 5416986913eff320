"""The status page while the connections that hold drives come and go: it
shows who holds a reserved drive from the record the holder published, so a
connection that ends while pages are being made is never read by them (the
ThreadSanitizer and AddressSanitizer builds report it when it would be).
"""
import threading
import time
import unittest

from burn_support import BurnServer, read_until, upload_tree
from web_support import SITE, cells, request

ROUNDS = 3  # holders per drive, one after the other


class StatusHoldersTest(unittest.TestCase):
    def test_pages_made_while_holders_end(self):
        server = BurnServer(drives=("cd", "cd"), httpDir=SITE, cdrdao="off", showUsers="on",
                            maxOpenConnections=20, maxOpenSessions=20)
        self.addCleanup(server.stop)
        clients = server.clients(2 * ROUNDS)
        port = server.scratch.port

        stop = threading.Event()
        pages = []
        failures = []

        def make_pages():
            while not stop.is_set():
                try:
                    answer = request(port, "/status.html", timeout=30)
                    pages.append([row[3] for row in cells(answer.text, "writers")[1:]])
                except Exception as e:  # the test fails below with it
                    failures.append(repr(e))
                    return

        def wait_page(predicate):
            deadline = time.time() + 30
            while time.time() < deadline and not failures:
                if any(predicate(p) for p in pages[-3:]):
                    return True
                time.sleep(0.05)
            return False

        makers = [threading.Thread(target=make_pages) for _ in range(3)]
        for t in makers:
            t.start()
        try:
            for round_ in range(ROUNDS):
                holders = clients[2 * round_:2 * round_ + 2]
                names = ["holder%d%d" % (round_, i) for i in range(2)]
                for c, name in zip(holders, names):
                    server.login(c, name)
                    self.assertEqual(c.command("newSession s%d" % round_).final, "OK ")
                    upload_tree(c, {"f.txt": b"x"})
                    # No disc in either drive: each holds one and waits.
                    c.send_line("burnSession")
                    lines = read_until(c, lambda l: l == "HINT writer reserved")
                    self.assertEqual(lines[-1:], ["HINT writer reserved"], lines)
                wanted = sorted("reserved by %s@127.0.0.1" % n for n in names)
                self.assertTrue(wait_page(lambda p: sorted(p) == wanted), pages[-3:])
                # Both end at once, without a word, while pages are made.
                for c in holders:
                    c.close()
                self.assertTrue(wait_page(lambda p: p and all(s == "free" for s in p)), pages[-3:])
        finally:
            stop.set()
            for t in makers:
                t.join(60)
        self.assertEqual(failures, [])
        self.assertTrue(server.alive())


if __name__ == "__main__":
    unittest.main()
