"""The web side's fixed set of workers: connections that wait (idle between
requests, half-sent heads, silent ones) hold none of them, so others are
served at once; a head that arrives in pieces is answered; an idle
persistent connection ends after its idle time."""
import os
import socket
import time
import unittest

from web_support import SITE, Answer, request, site_daemon

# More than the server's workers, so that any kind that held one would
# leave none for the requests below.
HELD = 40


def ask(path, extra=""):
    return ("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, extra)).encode()


class Answers:
    """The HTTP/1.1 answers of one connection, one at a time."""

    def __init__(self, sock):
        self.sock, self.data = sock, b""

    def more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("closed before the end of an answer: %r" % self.data[:200])
        self.data += chunk

    def next(self):
        while b"\r\n\r\n" not in self.data:
            self.more()
        length = int(Answer(self.data).headers["content-length"])
        end = self.data.index(b"\r\n\r\n") + 4 + length
        while len(self.data) < end:
            self.more()
        answer, self.data = Answer(self.data[:end]), self.data[end:]
        return answer


def read_answer(sock):
    """The one answer of a request (nothing else was asked)."""
    return Answers(sock).next()


class WebPoolTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # A web bound (ten per native place) well above what the tests hold.
        cls.scratch, cls.daemon = site_daemon(maxOpenConnections="40")
        cls.port = cls.scratch.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.scratch.cleanup()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(s.close)
        return s

    def test_waiting_connections_hold_no_worker(self):
        kinds = {
            "idle after an answer": [],
            "head half sent": [],
            "silent": [],
        }
        for _ in range(HELD):
            s = self.connect()
            s.sendall(ask("/pyrelle.css"))
            self.assertEqual(read_answer(s).status, 200)
            kinds["idle after an answer"].append(s)
        for _ in range(HELD):
            s = self.connect()
            s.sendall(b"GET /status.html HTTP/1.1\r\nHost: x\r\n")
            kinds["head half sent"].append(s)
        for _ in range(HELD):
            kinds["silent"].append(self.connect())
        # Everything held at once; new clients are answered meanwhile.
        for path in ("/status.html", "/pyrelle.css", "/"):
            started = time.time()
            self.assertEqual(request(self.port, path, timeout=5).status, 200, path)
            self.assertLess(time.time() - started, 4, path)
        # The held ones are served as they go on: the idle ones' next
        # request and the rest of the half-sent heads.
        for s in kinds["idle after an answer"]:
            s.sendall(ask("/status.html"))
        for s in kinds["head half sent"]:
            s.sendall(b"\r\n")
        for kind in ("idle after an answer", "head half sent"):
            for s in kinds[kind]:
                answer = read_answer(s)
                self.assertEqual(answer.status, 200, kind)
                self.assertIn(b"<title>Pyrelle - Status</title>", answer.body, kind)

    def test_head_in_pieces_and_requests_sent_ahead(self):
        with open(os.path.join(SITE, "pyrelle.css"), "rb") as f:
            css = f.read()
        cases = [
            ("a byte at a time", [bytes([b]) for b in ask("/pyrelle.css")], 1),
            ("line by line", [line + b"\n" for line in ask("/pyrelle.css").split(b"\n")[:-1]], 1),
            # Two requests in one write, then one whose head is split.
            ("two at once, then a split one", [ask("/pyrelle.css") * 2 + b"GET /pyrelle.css HT",
                                               b"TP/1.1\r\nHost: x\r\n\r\n"], 3),
        ]
        for name, pieces, count in cases:
            s = self.connect()
            for piece in pieces:
                s.sendall(piece)
                time.sleep(0.02)
            answers = Answers(s)
            for _ in range(count):
                answer = answers.next()
                self.assertEqual((answer.status, answer.body), (200, css), name)

    def test_idle_connection_ends_after_its_idle_time(self):
        s = self.connect()
        s.sendall(ask("/pyrelle.css"))
        self.assertEqual(read_answer(s).status, 200)
        answered = time.time()
        s.settimeout(20)
        self.assertEqual(s.recv(100), b"")
        idle = time.time() - answered
        self.assertGreater(idle, 4)   # 5 s without a request
        self.assertLess(idle, 15)


if __name__ == "__main__":
    unittest.main()
