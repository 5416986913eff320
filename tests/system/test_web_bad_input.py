"""Requests that are broken, huge, binary or slow: each gets its answer or a
closed connection, the log stays small, and the server keeps serving."""
import os
import socket
import threading
import time
import unittest

from pyrelle_harness import wait_until
from web_support import Answer, exchange, request, site_daemon


class BadInputTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch, cls.daemon = site_daemon(logLevel="1")
        cls.port = cls.scratch.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.scratch.cleanup()

    def log_size(self):
        return len(self.daemon.output())

    def test_malformed_requests_get_no_answer(self):
        cases = [
            b"GET /",                                        # truncated request line
            b"GET / HTTP/1.0",                               # no line end
            b"GET / HTTP/1.0\r\nHost srv\r\n\r\n",           # header without ":"
            b"GET / HTTP/1.0\r\nHost: srv\r\n",              # no empty line
            b"GET / HTTP/1.0\r\nContent-Length: x\r\n\r\n",
            b"GET / HTTP/1.0\r\nX: " + b"a" * (100 * 1024) + b"\r\n\r\n",   # 100 KB header
            b"GET / HTTP/1.0\r\n" + b"X: y\r\n" * 20000 + b"\r\n",          # many headers
        ]
        for data in cases:
            before = self.log_size()
            self.assertEqual(exchange(self.port, data, half_close=True), b"", data[:40])
            # One bounded line at most for each, however big the request.
            self.assertTrue(wait_until(lambda: self.log_size() - before < 2000, 2), data[:40])
        self.assertEqual(request(self.port, "/").status, 200)

    def test_binary_garbage_and_unknown_methods(self):
        garbage = bytes(range(1, 256)) * 8
        answer = exchange(self.port, garbage)
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.0 501 "), answer[:60])
        for method in (b"BREW", b"\x80\xff\xfe", b"DELETE"):
            a = Answer(exchange(self.port, method + b" / HTTP/1.0\r\n\r\n"))
            self.assertEqual(a.status, 501, method)
        self.assertEqual(request(self.port, "/").status, 200)

    def test_slow_client_is_let_go_and_others_are_served(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        started = time.time()
        closed = threading.Event()

        def drip():
            try:
                for b in b"GET /status.html HTTP/1.0\r\n" + b"X-Slow: " + b"y" * 100:
                    s.sendall(bytes([b]))
                    if closed.wait(1.0):
                        return
            except OSError:
                pass

        t = threading.Thread(target=drip)
        t.start()
        # Meanwhile the server answers others at once.
        for _ in range(3):
            self.assertEqual(request(self.port, "/status.html", timeout=5).status, 200)
        data = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        elapsed = time.time() - started
        closed.set()
        t.join(5)
        s.close()
        self.assertEqual(data, b"")
        self.assertGreater(elapsed, 25)
        self.assertLess(elapsed, 50)  # the 30 s limit of a request, not the client's pace
        self.assertIn("request timeout", self.daemon.output())


if __name__ == "__main__":
    unittest.main()
