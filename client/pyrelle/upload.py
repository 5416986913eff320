"""Uploading a tree: the plan (which files and directories go where on the
disc, walked on this machine) and the uploader, which sends the commands
and the bytes without waiting for each reply.

Every command of the protocol gets exactly one final reply, and the server
reads the announced bytes of an upload even when it refuses the upload, so
commands can be sent ahead of their replies. The sender takes the replies
that have come between its sends; at most WINDOW replies are outstanding,
so neither side's socket buffers can fill up with replies nobody reads.
The first "ERR" stops the sending; the replies still outstanding are read
before the error is reported.

Files up to PIECE bytes go in one `putFile`; larger ones in pieces
(`putFileStart`, `putFileContinue` per PIECE bytes, `putFileEnd`).
Directories are made (`mkdir`) after their contents, deepest first, so that
empty directories exist and every directory keeps its own time.
"""
import collections
import errno
import os
import socket
import ssl
import stat

from .names import NameError_, command_line, to_bytes

PIECE = 4 << 20          # bytes per putFileContinue, and the largest putFile
BATCH = 256 << 10        # small files are gathered into sends of about this size
WINDOW = 512             # replies that may be outstanding


class PlanError(Exception):
    pass


class Entry:
    __slots__ = ("dest", "src", "size", "mode", "mtime", "line")

    def __init__(self, dest, src, size, mode, mtime):
        self.dest, self.src, self.size, self.mode, self.mtime = dest, src, size, mode, mtime
        self.line = None          # its putFile line, once check_lines made it

    def put_line(self):
        if self.line is None:
            self.line = command_line("putFile", self.dest, "%d" % self.size, "%o" % self.mode, "%d" % self.mtime)
        return self.line


class Plan:
    """What a burn uploads: files (Entry, in upload order) and directories
    (Entry, parents first), with their paths on the disc as bytes."""

    def __init__(self):
        self.files = []
        self.dirs = []
        self.sources = []        # (dest prefix, local path) for mkisofs -print-size
        self.skipped = []        # (local path, reason)
        self._names = {}

    @property
    def total_bytes(self):
        return sum(e.size for e in self.files)

    def sizes(self):
        return {e.dest: e.size for e in self.files}

    def _claim(self, dest, kind, src):
        seen = self._names.get(dest)
        if seen is None:
            self._names[dest] = (kind, src)
            return True
        if seen[0] == "dir" and kind == "dir":
            return False               # directories of several trees merge
        raise PlanError("%s and %s both become %s on the disc" % (
            os.fsdecode(seen[1]), os.fsdecode(src), os.fsdecode(dest) or "/"))

    def add_file(self, dest, src, st):
        self._claim(dest, "file", src)
        self.files.append(Entry(dest, src, st.st_size, stat.S_IMODE(st.st_mode), int(st.st_mtime)))

    def add_dir(self, dest, src, st):
        if self._claim(dest, "dir", src):
            self.dirs.append(Entry(dest, src, 0, stat.S_IMODE(st.st_mode), int(st.st_mtime)))

    def check_lines(self):
        """Every command line of the upload fits the server's line buffer."""
        bad = []
        for e in self.files:
            try:
                e.put_line()          # kept for the upload
            except NameError_:
                bad.append(e.dest)
        for e in self.dirs:
            try:
                command_line("mkdir", e.dest, "%o" % e.mode, "%d" % e.mtime)
            except NameError_:
                bad.append(e.dest)
        if bad:
            raise PlanError("%d names are too long for the protocol's command line, e.g. %s"
                            % (len(bad), os.fsdecode(bad[0])))


def plan_tree(paths):
    """The plan for `pyrelle burn PATH...`: the contents of every directory
    go to the root of the disc (trees merge), a plain file goes to the
    root under its own name. Links are followed (as the server's mkisofs
    does); a link that leads back into its own tree is skipped, and so are
    sockets, pipes and devices."""
    plan = Plan()
    for path in paths:
        bpath = os.fsencode(path)
        try:
            st = os.stat(bpath)
        except OSError as e:
            raise PlanError("%s: %s" % (path, e.strerror))
        if stat.S_ISDIR(st.st_mode):
            plan.sources.append((b"", bpath))
            _walk(plan, bpath, b"", {(st.st_dev, st.st_ino)})
        elif stat.S_ISREG(st.st_mode):
            name = os.path.basename(bpath.rstrip(b"/"))
            plan.sources.append((name, bpath))
            plan.add_file(name, bpath, st)
        else:
            raise PlanError("%s is neither a directory nor a file" % path)
    plan.check_lines()
    return plan


def _walk(plan, directory, prefix, ancestors):
    try:
        names = sorted(os.listdir(directory))
    except OSError as e:
        raise PlanError("%s: %s" % (os.fsdecode(directory), e.strerror))
    subdirs = []
    for name in names:
        src = directory + b"/" + name
        dest = prefix + b"/" + name if prefix else name
        try:
            st = os.stat(src)
        except OSError as e:
            plan.skipped.append((src, e.strerror))
            continue
        if stat.S_ISDIR(st.st_mode):
            if (st.st_dev, st.st_ino) in ancestors:
                plan.skipped.append((src, "a link back into its own tree"))
                continue
            subdirs.append((src, dest, st))
        elif stat.S_ISREG(st.st_mode):
            plan.add_file(dest, src, st)
        else:
            plan.skipped.append((src, "not a regular file"))
    for src, dest, st in subdirs:
        plan.add_dir(dest, src, st)
        _walk(plan, src, dest, ancestors | {(st.st_dev, st.st_ino)})


class UploadError(Exception):
    def __init__(self, text, command=None):
        Exception.__init__(self, text)
        self.text = text
        self.command = command


class Uploader:
    """Sends commands with their bytes ahead of the replies."""

    def __init__(self, conn, progress=None, window=WINDOW):
        self.conn = conn
        self.sock = conn.sock
        self.progress = progress          # progress(bytes sent so far)
        self.window = window
        self.expected = collections.deque()
        self.error = None
        self.closed = False
        self.sent_bytes = 0
        self.out = bytearray()
        self.changed = []                 # files that changed size while being sent
        # Over TLS the bytes must pass the socket's encryption, not the kernel.
        self.plain = not isinstance(self.sock, ssl.SSLSocket)

    def __enter__(self):
        self.saved_timeout = self.sock.gettimeout()
        self.sock.settimeout(None)
        # What is flushed before a wait for replies leaves at once, not when
        # the bytes before it are acknowledged (up to a delayed ACK's 40 ms).
        try:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except (OSError, AttributeError):
            pass
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            self.finish()
        self.sock.settimeout(self.saved_timeout)

    # ---- the replies
    def _received(self, wait):
        """Reads what the server has sent into the connection's buffer; with
        wait, blocks until something comes. False once the connection is over."""
        try:
            if wait:
                data = self.sock.recv(1 << 16)
            elif self.plain:
                data = self.sock.recv(1 << 16, socket.MSG_DONTWAIT)
            else:
                self.sock.setblocking(False)
                try:
                    data = self.sock.recv(1 << 16)
                finally:
                    self.sock.settimeout(None)
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return True
        except OSError as e:
            self._ended(str(e))
            return False
        if not data:
            self._ended("the server closed the connection")
            return False
        self.conn.buffer += data
        return True

    def _ended(self, text):
        if self.expected:
            self.error = self.error or UploadError(text, self.expected[0])
        elif self.error is None:
            self.error = UploadError(text)
        self.closed = True
        self.expected.clear()

    def _take_replies(self):
        """Counts off every whole reply in the buffer (its informational lines
        are of no use here); the first "ERR" is kept as the error."""
        buffer = self.conn.buffer
        pos = used = 0
        while self.expected:
            end = buffer.find(b"\n", pos)
            if end < 0:
                break
            tag = buffer[pos:pos + 4]
            if tag.startswith(b"ERR") and tag[3:4] in (b" ", b"\n"):
                command = self.expected.popleft()
                if self.error is None:
                    self.error = UploadError(buffer[pos + 4:end].decode("latin-1"), command)
                used = end + 1
            elif tag.startswith(b"OK") and tag[2:3] in (b" ", b"\n"):
                self.expected.popleft()
                used = end + 1
            pos = end + 1
        if used:
            self.conn.buffer = buffer[used:]

    def _poll(self):
        """Takes the replies already here without waiting for any."""
        if self.expected and self._received(False):
            self._take_replies()

    def _wait_replies(self, left):
        """Waits until at most left replies are outstanding."""
        self._flush()
        self._take_replies()
        while len(self.expected) > left and self._received(True):
            self._take_replies()

    # ---- sending
    def _expect(self, command):
        # The replies are read here, between sends, by the thread that sends:
        # at most WINDOW of them are outstanding, few bytes the socket
        # buffers hold while the sender is busy, and no second thread takes
        # turns with the sender for every reply.
        self._poll()
        if len(self.expected) >= self.window:
            self._wait_replies(self.window - 1)
        if self.error is not None:
            return False
        self.expected.append(command)
        return True

    def _flush(self, more=False):
        """Sends what is gathered; more: the bytes of a file follow at once
        (the command line then leaves in the same segment as they)."""
        if self.out:
            if more and self.plain:
                self.sock.sendall(self.out, socket.MSG_MORE)
            else:
                self.sock.sendall(self.out)
            self.out = bytearray()

    def _count(self, n):
        self.sent_bytes += n
        if self.progress is not None:
            self.progress(self.sent_bytes)

    def command(self, line, data=b""):
        """Queues one command line (bytes) with its bytes; False once the
        server refused something."""
        if not self._expect(line):
            return False
        self.out += line + b"\n"
        if data:
            self.out += data
        if len(self.out) >= BATCH:
            self._flush()
        if data:
            self._count(len(data))
        return True

    def _send_file_bytes(self, fd, offset, count, entry):
        """Exactly count bytes of the file fd from offset; a file that shrank
        is padded with zeros, so that the stream stays in step."""
        self._flush(more=True)
        done = 0
        direct = self.plain
        while done < count:
            n = None
            if direct:
                try:
                    n = os.sendfile(self.sock.fileno(), fd, offset + done, count - done)
                except OSError as e:
                    if e.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                        raise
                    direct = False
            if n is None:
                chunk = os.pread(fd, min(count - done, 1 << 20), offset + done)
                n = len(chunk)
                if n:
                    self.sock.sendall(chunk)
            if n == 0:
                break
            done += n
            self._count(n)
        if done < count:
            if entry not in self.changed:
                self.changed.append(entry)
            pad = count - done
            while pad:
                chunk = b"\0" * min(pad, 1 << 20)
                self.sock.sendall(chunk)
                pad -= len(chunk)
                self._count(len(chunk))

    @staticmethod
    def _open(path):
        # A bare descriptor: a file object costs three more system calls per file.
        try:
            return os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError as e:
            raise UploadError("%s: %s" % (os.fsdecode(path), e.strerror))

    def put_file(self, entry):
        fd = self._open(entry.src)
        try:
            size = entry.size
            if size <= BATCH // 4:
                data = _read_up_to(fd, size)
                if len(data) < size:
                    self.changed.append(entry)
                    data += b"\0" * (size - len(data))
                return self.command(entry.put_line(), data)
            if size <= PIECE:
                if not self._expect("putFile"):
                    return False
                self.out += entry.put_line() + b"\n"
                self._send_file_bytes(fd, 0, size, entry)
                return True
            if not self.command(command_line("putFileStart", entry.dest)):
                return False
            offset = 0
            while offset < size:
                n = min(PIECE, size - offset)
                if not self._expect("putFileContinue"):
                    return False
                self.out += b"putFileContinue %d\n" % n
                self._send_file_bytes(fd, offset, n, entry)
                offset += n
            return self.command(command_line("putFileEnd", "%o" % entry.mode, "%d" % entry.mtime))
        finally:
            os.close(fd)

    def put_track(self, kind, path, size):
        """An audio or image track: putTrack TYPE with the first piece,
        putTrack continue with the others."""
        fd = self._open(path)
        try:
            offset = 0
            first = True
            while first or offset < size:
                n = min(PIECE, size - offset)
                if not self._expect("putTrack"):
                    return False
                self.out += b"putTrack %s %d\n" % (kind.encode() if first else b"continue", n)
                self._send_file_bytes(fd, offset, n, path)
                offset += n
                first = False
        finally:
            os.close(fd)
        return True

    def finish(self):
        """Sends what is gathered and waits for every reply; raises the
        first refusal."""
        try:
            self._wait_replies(0)
        except OSError as e:
            self.error = self.error or UploadError(str(e))
        if self.error is not None:
            raise self.error


def _read_up_to(fd, size):
    """size bytes of fd, fewer only at its end."""
    parts, got = [], 0
    while got < size:
        data = os.read(fd, size - got)
        if not data:
            break
        parts.append(data)
        got += len(data)
    return parts[0] if len(parts) == 1 else b"".join(parts)


def upload_plan(conn, plan, progress=None):
    """Uploads every file, then makes the directories deepest first."""
    with Uploader(conn, progress) as up:
        for entry in plan.files:
            if not up.put_file(entry):
                break
        else:
            for entry in sorted(plan.dirs, key=lambda e: -e.dest.count(b"/")):
                if not up.command(command_line("mkdir", entry.dest, "%o" % entry.mode, "%d" % entry.mtime)):
                    break
    return up
