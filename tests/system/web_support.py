"""HTTP helpers of the web tests: raw requests over loopback, and a daemon
that serves the repository's web site."""
import os
import re
import socket

from pyrelle_harness import Daemon, Scratch, free_port, wait_until

SITE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "http"))


class Answer:
    def __init__(self, raw):
        self.raw = raw
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0] if lines else ""
        parts = self.status_line.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        self.head_lines = lines[1:]
        self.headers = {}
        for l in lines[1:]:
            name, _, value = l.partition(": ")
            self.headers[name.lower()] = value
        self.text = self.body.decode("utf-8", "replace")


def exchange(port, data, timeout=20.0, half_close=False):
    """Sends data (then, with half_close, ends the sending side), reads
    until the server closes; the raw answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def request(port, path, method="GET", headers=None, body=b"", timeout=20.0):
    lines = ["%s %s HTTP/1.0" % (method, path)]
    for name, value in (headers or {}).items():
        lines.append("%s: %s" % (name, value))
    if body:
        lines.append("Content-Length: %d" % len(body))
    data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
    return Answer(exchange(port, data, timeout))


def form(fields):
    from urllib.parse import quote_plus
    return "&".join("%s=%s" % (quote_plus(k), quote_plus(v)) for k, v in fields).encode("ascii")


def cells(html, table_id):
    """The text of the cells of the table with the id, row by row."""
    m = re.search(r'<table[^>]*id="%s"[^>]*>(.*?)</table>' % table_id, html, re.S)
    if not m:
        return []
    rows = []
    for row in re.findall(r"<tr[^>]*>(.*?)</tr>", m.group(1), re.S):
        rows.append([re.sub(r"<[^>]+>", "", c).replace("&nbsp;", " ").strip()
                     for c in re.findall(r"<t[dh][^>]*>(.*?)</t[dh]>", row, re.S)])
    return rows


def site_daemon(http_dir=SITE, status_port=False, env=None, **extra):
    """A daemon in simulation mode with two virtual drives serving http_dir."""
    s = Scratch()
    lines = dict(s.tool_lines(), httpDir=http_dir, **extra)
    if status_port:
        lines["statusPortNo"] = str(free_port())
    s.write_config(**lines)
    s.write_root_config()
    accounts = os.path.join(s.confdir, "accounts")
    open(accounts, "w").close()
    os.chmod(accounts, 0o600)
    d = Daemon(s, env=dict(s.env(), **(env or {})))
    if not d.wait_listening():
        raise RuntimeError("daemon did not start: " + d.output()[-2000:])
    return s, d


def password(scratch):
    with open(os.path.join(scratch.confdir, "password")) as f:
        return f.read().strip()
