"""The native line protocol of Pyrelle, seen from a client.

The server speaks first: a client that connects and stays silent receives,
after the server's wait for a web request (10 s), the greeting: "INFO" and
"HINT" lines, then "OK connected" (or "ERR ..." and the end of the
connection). A client that starts with the request method `PYRL` of the
web server gets the greeting at once. Every command is one line;
the server answers it with any number of informational lines and one final
line that begins with "OK" or "ERR". A few commands get no reply at all (the
medium filters outside a wait). Upload commands are followed by the given
number of raw bytes.
"""
import socket
import time

FINAL_TAGS = ("OK", "ERR")
DEFAULT_PORT = 12411
SILENT_WAIT = 10.0       # the server's wait for a web request before it greets
PYRL_WAIT = 5.0          # how long a PYRL greeting may take before the client falls back


class ProtocolError(Exception):
    pass


class ConnectError(Exception):
    """The server cannot be reached or refuses the connection."""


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

    def infos(self):
        return [l[5:] for l in self.lines if l.startswith("INFO ")]

    def __repr__(self):
        return "Reply(%r, %r)" % (self.lines, self.final)


def encode_argument(text, protocol=4):
    """One argument word in the form the server decodes for the protocol.

    Protocol 4 and above: percent form (bytes below 33, above 126 and "%"
    escaped; with the server's useUTF8 off that is the same as sending the
    bytes). Lower protocols: backslash form ("\\_" for a blank).
    The command-line client sends names with pyrelle.names.encode_word,
    which keeps bytes above 126 raw."""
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


class LineSocket:
    """A socket read line by line; lines are str decoded as latin-1 (every
    byte one character, so nothing is lost)."""

    def __init__(self, sock, buffer=b""):
        self.sock = sock
        self.buffer = buffer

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

    def read_reply(self, on_line=None):
        """Lines up to the final one; on_line(line) is called for each
        informational line as it arrives."""
        lines = []
        while True:
            line = self.read_line()
            if line is None:
                return Reply(lines, None)
            if line.split(" ", 1)[0] in FINAL_TAGS:
                return Reply(lines, line)
            lines.append(line)
            if on_line is not None:
                on_line(line)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class NativeClient(LineSocket):
    """The test library's client: connects and waits for the greeting in
    silence (the server's 10 s wait), unless asked to start with PYRL."""

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, timeout=30.0):
        LineSocket.__init__(self, socket.create_connection((host, port), timeout=timeout))
        self.greeting_lines = None
        self.greeting_final = None

    def at_end(self, timeout=5.0):
        """True when the server closed the connection (nothing more to read)."""
        old = self.sock.gettimeout()
        self.sock.settimeout(timeout)
        try:
            return self.read_line() is None
        finally:
            self.sock.settimeout(old)

    def greeting(self):
        """Waits for the greeting; returns it as a Reply."""
        reply = self.read_reply()
        self.greeting_lines = reply.lines
        self.greeting_final = reply.final
        return reply

    def command(self, line, on_line=None):
        self.send_line(line)
        return self.read_reply(on_line)

    def upload(self, line, data):
        """An upload command followed by its raw bytes."""
        self.send_raw((line.encode("latin-1") if isinstance(line, str) else line) + b"\n" + data)
        return self.read_reply()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Greeting:
    """What the server says when a client connects: its version, the
    feature hints, the administrator's greeting lines."""

    CANONICAL_DVD = ("DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-R-DL", "DVD+R-DL", "BD-R", "BD-RE")

    def __init__(self, reply):
        self.reply = reply
        self.version = ""
        self.features = set()
        self.numbers = {}
        self.dvd_media = []          # one list of DVD media per DVD writer
        self.info = []               # the greeting file's lines
        for line in reply.lines:
            tag, _, text = line.partition(" ")
            if tag == "INFO":
                if not self.version and text.startswith("Pyrelle"):
                    self.version = text
                else:
                    self.info.append(text)
            elif tag == "HINT":
                words = text.split()
                if not words:
                    continue
                if words[0].startswith(("DVD", "BD-")):
                    self.dvd_media = self.split_writers(words)
                elif len(words) == 2 and words[1].lstrip("-").isdigit():
                    self.numbers[words[0]] = int(words[1])
                else:
                    self.features.add(text)

    @classmethod
    def split_writers(cls, words):
        """getSupportedMedia lists, writer after writer, the DVD media in a
        fixed order; a medium that does not come later in that order starts
        the next writer."""
        writers = []
        last = None
        for w in words:
            rank = cls.CANONICAL_DVD.index(w) if w in cls.CANONICAL_DVD else len(cls.CANONICAL_DVD)
            if last is None or rank <= last:
                writers.append([])
            writers[-1].append(w)
            last = rank
        return writers

    @property
    def ok(self):
        return self.reply.ok

    def supported_media(self):
        media = {"CD-R", "CD-RW"}
        for w in self.dvd_media:
            media.update(w)
        return media


class Connection(LineSocket):
    """A connection of the command-line client.

    method "auto" sends PYRL first and falls back to the silent wait when
    the server answers it as a web request (a server without PYRL answers
    "501 Not Implemented") or does not greet within PYRL_WAIT seconds;
    "pyrl" only tries PYRL; "wait" only waits."""

    def __init__(self, host, port=DEFAULT_PORT, method="auto", timeout=30.0, tls=None):
        self.host = host
        self.tls = tls               # a pyrelle.tls.Verifier, or None for the plain port
        self.port = port
        self.timeout = timeout
        self.method = None           # "PYRL" or "wait" once connected
        self.fallback_reason = None  # why PYRL was not used
        sock = None
        if method in ("auto", "pyrl"):
            sock, buffer, reason = self._try_pyrl()
            if sock is None:
                self.fallback_reason = reason
                if method == "pyrl":
                    raise ConnectError("the server at %s:%d does not take PYRL (%s)" % (host, port, reason))
            else:
                self.method = "PYRL"
        if sock is None:
            sock = self._open()
            buffer = b""
            sock.settimeout(SILENT_WAIT + timeout)
            self.method = "wait"
        LineSocket.__init__(self, sock, buffer)
        self.greeting = Greeting(self.read_reply())
        sock.settimeout(timeout)
        if self.greeting.reply.final is None:
            self.close()
            raise ConnectError("the server at %s:%d closed the connection before greeting" % (host, port))

    def _open(self):
        try:
            sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        except socket.gaierror as e:
            raise ConnectError("cannot find the server %s: %s" % (self.host, e.strerror or e))
        except (OSError, socket.timeout) as e:
            raise ConnectError("cannot connect to %s:%d: %s" % (self.host, self.port,
                                                                getattr(e, "strerror", None) or e))
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        except OSError:
            pass
        if self.tls is not None:
            from .tls import TLSError
            try:
                sock = self.tls.wrap(sock, self.host, self.port)
            except TLSError as e:
                raise ConnectError(str(e))
        return sock

    def _try_pyrl(self):
        """(socket, bytes already read, None) when the server greets after
        PYRL; (None, None, reason) otherwise."""
        sock = self._open()
        # The web server reads the method word and hands the rest of the
        # stream, untouched, to the native protocol: the blank that ends the
        # word is either left in front of the first command line (where it
        # is white space) or consumed.
        try:
            sock.sendall(b"PYRL ")
            sock.settimeout(PYRL_WAIT)
            data = b""
            end = time.monotonic() + PYRL_WAIT
            while b"\n" not in data and time.monotonic() < end:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            sock.close()
            return None, None, "no greeting within %g s" % PYRL_WAIT
        except OSError as e:
            sock.close()
            return None, None, str(e)
        first = data.split(b"\n", 1)[0]
        if first.startswith((b"INFO", b"HINT", b"OK", b"ERR")):
            return sock, data, None
        sock.close()
        if first.startswith(b"HTTP/"):
            return None, None, "answered as a web request: " + first.decode("latin-1").strip()
        return None, None, "no greeting" if not data else "unexpected answer %r" % first[:40]

    def command(self, line, on_line=None):
        self.send_line(line)
        return self.read_reply(on_line)
