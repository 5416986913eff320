"""Shared pieces of the session, upload, audio and project system tests:
a daemon with a fake mail program (so that tests can make and log in to
accounts), audio fixtures made with sox, lame and oggenc, and a reader of
the WAV header that the server writes.
"""
import concurrent.futures
import os
import re
import shutil
import socket
import struct
import subprocess
import time

from pyrelle_harness import Daemon, Scratch, wait_until

MAIL_SCRIPT = """#!/bin/sh
# Keeps the welcome mail of a new account: the address is the last argument.
for a in "$@"; do last=$a; done
/bin/cat > '{dir}/mail-'"$last"
exit 0
"""


class Server:
    """A daemon in simulation mode in its own scratch directory."""

    def __init__(self, **config):
        self.scratch = s = Scratch()
        s.write_config(**dict(s.tool_lines(), **{k: str(v) for k, v in config.items()}))
        s.write_root_config()
        open(os.path.join(s.confdir, "accounts"), "w").close()
        os.chmod(os.path.join(s.confdir, "accounts"), 0o600)
        self.maildir = os.path.join(s.dir, "mailbin")
        os.makedirs(self.maildir)
        mail = os.path.join(self.maildir, "mail")
        with open(mail, "w") as f:
            f.write(MAIL_SCRIPT.format(dir=self.maildir))
        os.chmod(mail, 0o755)
        env = s.env()
        env["PATH"] = self.maildir + ":" + env.get("PATH", "/usr/bin:/bin")
        self.before_start()
        self.daemon = Daemon(s, env=env)
        if not self.daemon.wait_for_output("waiting for request...", 15):
            self.stop()
            raise AssertionError(self.daemon.output())
        self.passwords = {}

    def before_start(self):
        """Runs just before the daemon starts (the directories exist)."""

    @property
    def spool(self):
        return self.scratch.spool

    @property
    def export(self):
        return self.scratch.export

    def clients(self, count, remote=0):
        """count native clients, greeted together (one 10 s wait for all).

        The last `remote` of them connect from 127.0.0.2, so that the server
        sees a peer other than its own 127.0.0.1. They connect one after the
        other with a short pause, so that the server's short listen queue
        never drops a handshake.
        """
        from pyrelle_client import NativeClient

        clients = []
        for index in range(count):
            if index < count - remote:
                c = self.daemon.native()
            else:
                c = NativeClient.__new__(NativeClient)
                c.sock = socket.create_connection(("127.0.0.1", self.scratch.port), timeout=30,
                                                  source_address=("127.0.0.2", 0))
                c.buffer = b""
                c.greeting_lines = None
            clients.append(c)
            time.sleep(0.05)

        def greet(c):
            reply = c.greeting()
            assert reply.final == "OK connected", reply
        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            list(pool.map(greet, clients))
        return clients

    def log(self):
        return self.daemon.output()

    def alive(self):
        return self.daemon.proc.poll() is None

    def stop(self):
        self.daemon.stop()
        self.scratch.cleanup()

    # ---- accounts
    def login(self, client, name):
        """Logs client in as name (protocol 4), making the account on first use."""
        assert client.command("setProtocol 4").final == "OK "
        if name not in self.passwords:
            address = name + "@example.org"
            reply = client.command("newAccount %s %s" % (name, address))
            assert reply.final == "OK added", reply
            mail = os.path.join(self.maildir, "mail-" + address)
            with open(mail) as f:
                self.passwords[name] = re.search(r"Password: ([A-Z]{8})", f.read()).group(1)
        reply = client.command("login %s %s" % (name, self.passwords[name]))
        assert reply.final == "OK LOGIN completed", reply

    # ---- the spool
    def session_dir(self, session_id):
        return os.path.join(self.spool, session_id)

    def wait_gone(self, path, timeout=10.0):
        return wait_until(lambda: not os.path.exists(path), timeout)

    def info(self, session_id):
        with open(os.path.join(self.session_dir(session_id), "Pyrelle.info")) as f:
            return f.read()


def run(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tone_wav(path, seconds, rate=44100, channels=2):
    run("sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path,
        "synth", str(seconds), "sine", "440")
    return path


def tone_mp3(path, seconds, rate=44100, channels=2, kbps=128, tags=False):
    wav = path + ".src.wav"
    tone_wav(wav, seconds, rate, channels)
    args = ["lame", "--quiet", "--cbr", "-b", str(kbps)]
    if channels == 1:
        args += ["-m", "m"]
    if tags:
        args += ["--id3v2-only", "--tt", "A title with some length to it", "--ta", "Someone"]
    run(*(args + [wav, path]))
    os.remove(wav)
    return path


def tone_ogg(path, seconds, rate=44100, channels=2):
    wav = path + ".src.wav"
    tone_wav(wav, seconds, rate, channels)
    run("oggenc", "--quiet", "-o", path, wav)
    os.remove(wav)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wav_header(data):
    """The fields of a 44-byte canonical WAV header, as a dict."""
    riff, riff_size, wave, fmt, fmt_size, tag, channels, rate, byte_rate, align, bits, data_id, data_size = \
        struct.unpack("<4sI4s4sIHHIIHH4sI", data[:44])
    return {"riff": riff, "riff_size": riff_size, "wave": wave, "fmt": fmt, "fmt_size": fmt_size,
            "tag": tag, "channels": channels, "rate": rate, "byte_rate": byte_rate, "align": align,
            "bits": bits, "data_id": data_id, "data_size": data_size}


def tools_present():
    return all(shutil.which(t) for t in ("sox", "lame", "oggenc", "mpg123", "ogg123"))
