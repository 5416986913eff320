"""A small client of Pyrelle's native line protocol.

The server speaks first: a client that connects and stays silent receives,
after the server's wait for a web request (10 s), the greeting: "INFO" and
"HINT" lines, then "OK connected" (or "ERR ..." and the end of the
connection). Every command is one line; the server answers it with any
number of informational lines and one final line that begins with "OK" or
"ERR". A few commands get no reply at all (the medium filters outside a
wait). Upload commands are followed by the given number of raw bytes.

Usable from tests and as the base of a command-line client.
"""
import socket

FINAL_TAGS = ("OK", "ERR")


class ProtocolError(Exception):
    pass


class Reply:
    """The informational lines of one command and its final line."""

    def __init__(self, lines, final):
        self.lines = lines      # list of str, e.g. "HINT files 3"
        self.final = final      # "OK ..." or "ERR ...", or None when the server closed

    @property
    def ok(self):
        return self.final is not None and self.final.split(" ", 1)[0] == "OK"

    @property
    def text(self):
        """The final line without its tag."""
        if self.final is None:
            return None
        parts = self.final.split(" ", 1)
        return parts[1] if len(parts) > 1 else ""

    def hints(self):
        return [l[5:] for l in self.lines if l.startswith("HINT ")]

    def __repr__(self):
        return "Reply(%r, %r)" % (self.lines, self.final)


def encode_argument(text, protocol=4):
    """One argument word in the form the server decodes for the protocol.

    Protocol 4 and above: percent form (bytes below 33, above 126 and "%"
    escaped). Lower protocols: backslash form ("\\_" for a blank).
    """
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if protocol > 3:
        out = []
        for b in data:
            if b < 33 or b > 126 or b == 0x25:
                out.append("%%%02X" % b)
            else:
                out.append(chr(b))
        return "".join(out)
    out = []
    for b in data:
        c = chr(b)
        if c == " ":
            out.append("\\_")
        elif c == "\\":
            out.append("\\\\")
        else:
            out.append(c)
    return "".join(out)


class NativeClient:
    def __init__(self, host="127.0.0.1", port=12411, timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""
        self.greeting_lines = None
        self.greeting_final = None

    # ---- raw lines
    def send_raw(self, data):
        self.sock.sendall(data)

    def send_line(self, line):
        if isinstance(line, str):
            line = line.encode("latin-1")
        self.send_raw(line + b"\n")

    def read_line(self):
        """The next line without its line feed (str, latin-1), or None at the end."""
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                if self.buffer:
                    line, self.buffer = self.buffer, b""
                    return line.decode("latin-1")
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("latin-1")

    def read_reply(self):
        lines = []
        while True:
            line = self.read_line()
            if line is None:
                return Reply(lines, None)
            if line.split(" ", 1)[0] in FINAL_TAGS:
                return Reply(lines, line)
            lines.append(line)

    def at_end(self, timeout=5.0):
        """True when the server closed the connection (nothing more to read)."""
        old = self.sock.gettimeout()
        self.sock.settimeout(timeout)
        try:
            return self.read_line() is None
        finally:
            self.sock.settimeout(old)

    # ---- protocol
    def greeting(self):
        """Waits for the greeting; returns it as a Reply."""
        reply = self.read_reply()
        self.greeting_lines = reply.lines
        self.greeting_final = reply.final
        return reply

    def command(self, line):
        self.send_line(line)
        return self.read_reply()

    def upload(self, line, data):
        """An upload command followed by its raw bytes."""
        self.send_raw((line.encode("latin-1") if isinstance(line, str) else line) + b"\n" + data)
        return self.read_reply()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
