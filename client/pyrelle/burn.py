"""Following a burn, copy or blank on the server: the reply lines of
`burnSession`, `burnCopy` and `blank` turned into
events, the final line into an exit code, and Ctrl-C while the burn waits
(for a drive or for a disc) into a clean cancel of that wait.

A wait is cancelled by sending any line that is not one of the medium
filters: the server ends the wait, answers the burn with
"ERR waiting for writer cancelled" or "ERR reservation cancelled", removes
the connection from the drive queues and then answers the line itself.
Once the recorder runs, the server reads nothing until it is done; Ctrl-C
then only says so, and a second Ctrl-C leaves (the server finishes the disc
alone).
"""
import select
import signal

from .progress import about_time, overall_percent, parse_capacity_hint, parse_percent_hint, parse_track_hint

# 2 for a wrong command line, as argparse and the shell's tools have it.
EXIT_OK, EXIT_CONNECT, EXIT_USAGE, EXIT_REFUSED, EXIT_FAILED, EXIT_INTERRUPTED = 0, 1, 2, 3, 4, 130

WAITING = ("start", "queue", "disc")     # phases in which a cancel is possible
WORKING = ("image", "write", "fixate", "verify", "blank", "blanktoc", "copy")


def medium_words(code, text, state):
    """The numbered lines of the medium check in words, or None
    for the lines that only carry a fact for the next one."""
    disc = state.get("found") or state.get("medium") or "disc"
    if code == 901:
        if " expected, " in text and " found" in text:
            expected, _, rest = text.partition(" expected, ")
            found = rest.split(" found", 1)[0]
            return "the drive holds a %s, but a %s was asked for — ejected" % (found, expected)
        state["found"] = text.strip()
        return None
    if code == 902:
        return "the drive holds a blank %s, and blank discs were refused — ejected" % disc
    if code == 903:
        state["key"] = text.strip()
        return None
    if code == 904:
        return "the drive holds a %s with data but without a key — ejected" % disc
    if code == 905:
        return "the drive holds a %s with another key — ejected" % disc
    return None


class Interrupted:
    """SIGINT while following a burn only sets a flag, read between lines."""

    def __init__(self):
        self.count = 0
        self.previous = None

    def __enter__(self):
        self.previous = signal.signal(signal.SIGINT, self._handler)
        return self

    def _handler(self, signum, frame):
        self.count += 1

    def __exit__(self, *exc):
        signal.signal(signal.SIGINT, self.previous)


class Follower:
    """Reads the reply lines of one burn-like command and reports them."""

    def __init__(self, conn, reporter, copies=1, medium=None, kind="burn", verify=False):
        self.conn = conn
        self.reporter = reporter
        self.copies = max(copies, 1)
        self.kind = kind
        self.verify = verify
        self.phase = "start"
        self.copy = 0                 # copies begun (counted by "cdrecord started")
        self.state = {"medium": medium}
        self.cancel_sent = False
        self.tool_tail = []           # the last recorder/mkisofs lines, for a failure
        self.check_errors = []        # "error:" lines of the verify tool
        self.emit = reporter.emit

    # ---- lines
    def read_line(self, interrupted):
        """The next line; polls the interrupt flag twice a second."""
        conn = self.conn
        while b"\n" not in conn.buffer:
            if interrupted.count:
                self.on_interrupt(interrupted)
            try:
                ready, _, _ = select.select([conn.sock], [], [], 0.5)
            except InterruptedError:
                continue
            if not ready:
                continue
            try:
                chunk = conn.sock.recv(65536)
            except (ConnectionResetError, TimeoutError, OSError):
                chunk = b""
            if not chunk:
                if conn.buffer:
                    line, conn.buffer = conn.buffer, b""
                    return line.decode("latin-1")
                return None
            conn.buffer += chunk
        line, conn.buffer = conn.buffer.split(b"\n", 1)
        return line.decode("latin-1")

    def on_interrupt(self, interrupted):
        if self.cancel_sent:
            if interrupted.count >= 2 and self.phase in WORKING or interrupted.count >= 3:
                raise KeyboardInterrupt
            return
        if self.phase in WAITING:
            self.cancel_sent = True
            interrupted.count = 1
            self.emit("cancel", text="cancelling the wait ...")
            try:
                self.conn.send_line("noop")
            except OSError:
                raise KeyboardInterrupt
            return
        if interrupted.count >= 2:
            raise KeyboardInterrupt
        if not getattr(self, "warned", False):
            self.warned = True
            self.emit("warning", text="the disc is being written and the server cannot stop now; "
                                      "press Ctrl-C again to leave it to finish alone")

    def run(self, command):
        """Sends the command and follows it; returns (exit code, message)."""
        with Interrupted() as interrupted:
            # The server then tells when a waiting burn will start; one that
            # does not know the command refuses it and nothing else changes.
            self.conn.command("setShowStart")
            self.conn.send_line(command)
            while True:
                line = self.read_line(interrupted)
                if line is None:
                    return self.finish(None, interrupted)
                tag, _, text = line.partition(" ")
                if tag in ("OK", "ERR"):
                    return self.finish(line, interrupted)
                self.handle(tag, text)

    def handle(self, tag, text):
        emit = self.emit
        if tag == "HINT":
            self.hint(text)
        elif tag == "INFO":
            # The waitForCD text (after the drive was reserved) or the copy's
            # request for the master CD.
            if self.phase in ("start", "queue"):
                self.phase = "disc"
            emit("insert", text=text)
        elif tag.isdigit():
            words = medium_words(int(tag), text, self.state)
            if words:
                emit("medium", code=int(tag), server=text, text=words)
                emit("insert", text="waiting for another disc")
        elif tag in ("CDRECORD", "MKISOFS", "Pyrecheck"):
            self.tool_tail = (self.tool_tail + [text])[-5:]
            if tag == "Pyrecheck" and text.startswith("error:"):
                self.check_errors.append(text)
            emit("tool", tag=tag, line=text)
        else:
            emit("message", text=line_text(tag, text))

    def hint(self, text):
        emit = self.emit
        words = text.split()
        head = words[0] if words else ""
        if head == "rank" and len(words) == 2 and words[1].isdigit():
            self.phase = "queue"
            n = int(words[1])
            emit("queue", rank=n, text="rank %d in the queue (%s ahead)" % (
                n, "one connection" if n == 1 else "%d connections" % n))
        elif head == "startsIn" and len(words) == 2 and words[1].isdigit():
            n = int(words[1])
            emit("start", seconds=n, text="starts in about %s" % about_time(n))
        elif text == "writer reserved":
            self.phase = "disc"
            if self.copy >= 1 and self.copies > 1:
                emit("insert", copy=self.copy + 1, copies=self.copies,
                     text="insert disc %d of %d" % (self.copy + 1, self.copies))
            else:
                emit("reserved", text="drive reserved; waiting for a disc")
        elif text == "CD detected":
            emit("disc", text="disc accepted")
        elif text.startswith("Medium detected") or text.startswith("Medium not empty"):
            emit("debug", text=text)
        elif text == "not empty -> eject":
            emit("medium", code=0, server=text, text="the drive holds a disc that is not blank — ejected")
            emit("insert", text="waiting for another disc")
        elif text == "blanking TOC":
            self.phase = "blanktoc"
            emit("step", step="blanking", text="blanking the disc's table of contents")
        elif text == "making image":
            self.phase = "image"
            emit("step", step="image", text="making the image")
        elif text == "image ready":
            emit("step", step="image ready", text="image ready")
        elif text == "dvd-format started":
            # A DVD+RW or Blu-ray disc is formatted before it is written (or as its blanking).
            if self.kind == "blank":
                self.blanking()
            else:
                self.phase = "format"
                emit("step", step="formatting", text="formatting the disc")
        elif text in ("cdrecord started", "growisofs started"):
            self.copy += 1
            if self.kind == "blank":
                self.blanking()
            else:
                self.phase = "write"
                which = " (copy %d of %d)" % (self.copy, self.copies) if self.copies > 1 else ""
                emit("step", step="writing", copy=self.copy, text="writing%s" % which)
                emit("write", percent=0, done_mb=0, total_mb=0, copy=self.copy, copies=self.copies)
        elif parse_track_hint(text):
            done, total = parse_track_hint(text)
            pct = done * 100.0 / total if total else 100.0
            self.phase = "write"
            emit("write", percent=round(min(pct, 100.0), 1), done_mb=done, total_mb=total,
                 copy=max(self.copy, 1), copies=self.copies,
                 overall=round(overall_percent(max(self.copy, 1) - 1, self.copies, pct), 1))
        elif parse_percent_hint(text) is not None:
            pct = parse_percent_hint(text)
            if self.phase == "image":
                emit("image", percent=round(pct, 1))
            elif self.phase in ("blank", "blanktoc"):
                emit("blank", percent=round(pct, 1))
            elif self.phase == "format":
                emit("format", percent=round(pct, 1))
            elif self.phase == "verify":
                emit("verify", percent=round(pct, 1), copy=max(self.copy, 1))
            else:
                self.phase = "write"
                emit("write", percent=round(pct, 1), done_mb=None, total_mb=None,
                     copy=max(self.copy, 1), copies=self.copies,
                     overall=round(overall_percent(max(self.copy, 1) - 1, self.copies, pct), 1))
        elif parse_capacity_hint(text):
            total, current, usable = parse_capacity_hint(text)
            # The recorder counts KiB; the user reads decimal MB everywhere else.
            emit("capacity", total_kb=total, current_kb=current, usable_kb=usable,
                 text="the disc has room for %d MB" % (usable * 1024 // 10 ** 6))
        elif text == "fixating":
            self.phase = "fixate"
            emit("write", percent=100, done_mb=None, total_mb=None, copy=max(self.copy, 1), copies=self.copies)
            emit("step", step="fixating", text="fixating")
        elif text == "CD was closed":
            emit("step", step="closed", text="the disc was closed")
        elif text == "verifying":
            self.phase = "verify"
            emit("step", step="verifying", text="verifying")
            emit("verify", percent=0, copy=max(self.copy, 1))
        elif head in ("KByte", "msinfo"):
            emit("debug", text=text)
        else:
            emit("message", text=text)

    def blanking(self):
        # A DVD+RW's blank is its format: the recorder's start and the
        # format's are one step for the user.
        if self.phase != "blank":
            self.phase = "blank"
            self.emit("step", step="blanking", text="blanking")

    def finish(self, final, interrupted):
        if final is None:
            return EXIT_CONNECT, "the server closed the connection during the %s" % self.kind
        tag, _, text = final.partition(" ")
        if tag == "OK":
            if text == "burning offline" or text == "reserving and burning offline":
                return EXIT_OK, "the drive is reserved; the server writes the disc on its own"
            if self.phase == "verify":
                self.emit("verify", percent=100, copy=max(self.copy, 1))
            if self.cancel_sent:
                self.drain_cancel()
                return EXIT_OK, "done before the cancel arrived: %s" % text
            return EXIT_OK, {"burn": "the disc is written", "copy": "the copy is written",
                             "blank": "the disc is blank"}.get(self.kind, "done") + \
                (" and verified" if self.verify and self.kind != "blank" else "")
        # ERR
        if self.cancel_sent:
            self.drain_cancel()
            if "cancelled" in text:
                return EXIT_INTERRUPTED, "cancelled: %s; no drive is held" % text
        if self.phase == "verify" or "verify errors" in text:
            detail = "; ".join(self.check_errors[:3])
            return EXIT_FAILED, "verify failed: %s%s" % (text, " (%s)" % detail if detail else "")
        if self.phase in WORKING:
            return EXIT_FAILED, "%s failed: %s" % ({"blank": "blanking", "image": "making the image"}
                                                   .get(self.phase, "writing"), text or "unknown error")
        return EXIT_REFUSED, "refused by the server: %s" % text

    def drain_cancel(self):
        """Reads the reply of the line that cancelled the wait."""
        try:
            self.conn.sock.settimeout(10)
            self.conn.read_reply()
        except OSError:
            pass


def line_text(tag, text):
    return "%s %s" % (tag, text) if text else tag
