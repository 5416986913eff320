"""The `pyrelle` command: burns directories, audio files and ISO images on
a Pyrelle server from any machine, with progress. See pyrelle(1)."""
import argparse
import getpass
import json
import os
import platform
import socket
import sys
import time

from . import __version__
from . import media, receipts, servers, tags
from .burn import (EXIT_CONNECT, EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, EXIT_REFUSED, EXIT_USAGE,
                   Follower)
from .config import ConfigError, resolve
from .names import NameError_, command_line, decode_reply_name, encode_word
from .progress import human_size, make_reporter, percent
from .protocol import ConnectError, Connection
from .tls import KnownServers, TLSError, Verifier
from .upload import PlanError, UploadError, Uploader, plan_tree, upload_plan


class Fail(Exception):
    def __init__(self, code, text):
        Exception.__init__(self, text)
        self.code = code
        self.text = text


class Usage(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage("%s\n%s" % (message, self.format_usage().rstrip()))


# ---------------------------------------------------------------- the session with the server

FEATURE_WORDS = [("audioCDSupport", "audio CDs"), ("mp3", "MP3"), ("ogg", "Ogg Vorbis"), ("flac", "FLAC"),
                 ("copySupport", "disc copies"), ("cdrdao", "cdrdao"), ("verify", "verify"),
                 ("overburnSupport", "overburning"), ("writeProtection", "write protection"),
                 ("anonymousUse", "anonymous use"), ("managedAccounts", "managed accounts")]


class Client:
    """One connection with greeting, protocol 4, identification and login."""

    def __init__(self, args, reporter, query=False):
        self.query = query           # a command whose output is its answer: no chatter
        self.args = args
        self.reporter = reporter
        self.settings = resolve(server=args.server, port=args.port, user=args.user,
                                config_path=args.config, connect=args.connect, tls=args.tls,
                                cafile=args.cafile, fingerprint=args.fingerprint)
        self.conn = None
        self.tls = None
        self.order = None            # with several servers: the order chosen for a job

    @property
    def where(self):
        return "%s:%d" % (self.settings.host, self.settings.port)

    @property
    def several(self):
        return len(self.settings.servers) > 1

    def use(self, server):
        self.settings.host, self.settings.port = server

    def only_first(self, what):
        """A command that belongs to one server: with several given, the first."""
        if self.several:
            self.reporter.emit("server", server=self.where, chosen="first",
                               text="using the first server given, %s, for %s" % (self.where, what),
                               detail=self.query)

    def choose(self, medium):
        """With several servers, puts them in the order to try them for a job
        that writes medium (None: any rewritable one) and says which one is
        first and why."""
        if not self.several:
            return
        if self.tls is None:
            self.tls = self.verifier()
        order = servers.choose(statuses(self.settings.servers, min(self.args.timeout, 10), self.tls), medium)
        by_name = {"%s:%d" % server: server for server in self.settings.servers}
        self.order = [by_name[c.where] for c in order]
        self.use(self.order[0])
        self.reporter.emit("server", server=self.where, chosen="soonest", medium=medium,
                           servers=[{"server": c.where, "drive": c.drive and c.drive.get("number"),
                                     "summary": c.summary} for c in order],
                           text=servers.choice_line(order))

    def connect(self, login=True):
        """Connects to the server, or with several to the first of the order
        that can be reached."""
        s = self.settings
        if self.tls is None:
            self.tls = self.verifier()
        order = self.order or [(s.host, s.port)]
        for index, server in enumerate(order):
            self.use(server)
            started = time.monotonic()
            try:
                self.conn = Connection(s.host, s.port, method=s.connect, timeout=self.args.timeout, tls=self.tls)
                break
            except (ConnectError, OSError) as e:
                why = str(e) if isinstance(e, ConnectError) else "cannot connect to %s: %s" % (self.where, e)
                if index + 1 == len(order):
                    raise Fail(EXIT_CONNECT, why)
                self.reporter.emit("warning", server=self.where, text="%s; trying %s:%d" % (
                    why, *order[index + 1]))
        g = self.conn.greeting
        how = "at once after PYRL" if self.conn.method == "PYRL" else \
            "after the server's %d s wait for a web request" % round(time.monotonic() - started)
        self.reporter.emit("connected", server=self.where, method=self.conn.method,
                           fallback=self.conn.fallback_reason, version=g.version,
                           seconds=round(time.monotonic() - started, 2), detail=True,
                           text="connected to %s (%s), greeted %s" % (self.where, g.version or "?", how))
        for line in g.info:
            self.reporter.emit("debug", text=line)
        if not g.ok:
            raise Fail(EXIT_CONNECT, "the server refuses the connection: %s" % g.reply.text)
        self.simple("setProtocol 4")
        self.simple(b"client " + encode_word("pyrelle-" + __version__))
        self.simple(b"system " + encode_word(platform.system() or "unknown"))
        try:
            who = getpass.getuser()
        except Exception:
            who = "unknown"
        self.simple(b"user " + encode_word(str(os.getuid())) + b" " + encode_word(who))
        if login and s.user:
            self.login()
        return self.conn

    def verifier(self):
        s = self.settings
        if not s.tls:
            return None
        try:
            return Verifier(cafile=s.cafile, pinned=s.fingerprint, known=KnownServers(s.known_servers),
                            warn=lambda where, print_, text: self.reporter.emit(
                                "trusted", server=where, fingerprint=print_, text=text))
        except ValueError as e:
            raise Usage(str(e))

    def password(self):
        s = self.settings
        if s.password is not None:
            return s.password
        if sys.stdin.isatty():
            return getpass.getpass("password for %s at %s: " % (s.user, s.host))
        raise Fail(EXIT_CONNECT, "no password for %s: set PYRELLE_PASSWORD or put it into the "
                                 "configuration file (mode 0600)" % s.user)

    def login(self):
        s = self.settings
        reply = self.conn.command(b"login " + encode_word(s.user) + b" " + encode_word(self.password()))
        if not reply.ok:
            raise Fail(EXIT_CONNECT, "login as %s refused: %s" % (s.user, reply.text or "connection closed"))
        self.reporter.emit("login", user=s.user, text="logged in as %s" % s.user, detail=self.query)

    def simple(self, line, refused=EXIT_REFUSED, what=None, on_line=None):
        reply = self.conn.command(line, on_line)
        if reply.final is None:
            raise Fail(EXIT_CONNECT, "the server closed the connection")
        if not reply.ok:
            raw = line if isinstance(line, str) else line.decode("latin-1")
            raise Fail(refused, "%s: %s" % (what or raw.split(" ", 1)[0], reply.text))
        return reply

    def new_session(self, name=None):
        def waiting(line):
            if line.startswith("HINT rank "):
                n = line.split()[-1]
                self.reporter.emit("queue", rank=int(n) if n.isdigit() else n, what="session",
                                   text="waiting for a free session slot: rank %s" % n)
        line = b"newSession" + (b" " + encode_word(name) if name else b"")
        self.simple(line, on_line=waiting, what="cannot open a session")

    def quit(self):
        if self.conn is None:
            return
        try:
            self.conn.sock.settimeout(2)
            self.conn.command("quit")
        except OSError:
            pass
        self.conn.close()
        self.conn = None


# ---------------------------------------------------------------- burn options

def add_common(p):
    g = p.add_argument_group("server and output")
    g.add_argument("--server", "-s", help="host or host:port (default: $PYRELLE_SERVER, the "
                                           "configuration file, 127.0.0.1:12411)")
    g.add_argument("--port", "-p", type=int, help="port (default 12411)")
    g.add_argument("--user", "-u", help="account (default: $PYRELLE_USER; none: anonymous)")
    g.add_argument("--config", help="configuration file (default ~/.config/pyrelle/config)")
    g.add_argument("--connect", choices=("auto", "pyrl", "wait"),
                   help="start with PYRL (pyrl), wait for the greeting (wait), or try PYRL "
                        "and fall back (auto, the default)")
    g.add_argument("--tls", action="store_true", help="talk TLS (to the server's TLS port), checking its "
                                                      "certificate")
    g.add_argument("--cafile", help="CA certificates (PEM) that vouch for the server's certificate "
                                    "instead of the system's; implies --tls")
    g.add_argument("--fingerprint", help="the SHA-256 fingerprint the server's certificate must have; "
                                         "implies --tls")
    g.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for a reply (default 30)")
    g.add_argument("--json", action="store_true", help="one JSON object per event on standard output")
    g.add_argument("--quiet", "-q", action="store_true", help="print errors only")
    g.add_argument("--verbose", "-v", action="store_true", help="also the recorder's own lines")


# The spare areas of a Blu-ray disc the server lays out (setSpareArea).
SPARE_AREAS = ("none", "min", "default", "max")


def add_burn_options(p, data=True, bd=False):
    g = p.add_argument_group("burn options")
    if data or True:
        g.add_argument("--medium", "-m", choices=media.MEDIA, help="the medium to write (default CD-R)")
    g.add_argument("--speed", type=int, help="writing speed (default: the server's)")
    g.add_argument("--copies", type=int, default=1, help="number of discs (default 1)")
    g.add_argument("--dummy", action="store_true", help="simulate: the laser stays off")
    g.add_argument("--offline", action="store_true",
                   help="leave as soon as the drive is reserved; the server burns alone")
    g.add_argument("--key", help="write-protection key written onto the disc; discs with this key are taken")
    g.add_argument("--blank-toc", action="store_true", help="blank a rewritable disc's table of contents first")
    g.add_argument("--no-check", action="store_true",
                   help="skip the checks that the burn fits the medium and the server's limit per session")
    if bd:
        g.add_argument("--spare-area", choices=SPARE_AREAS,
                       help="a Blu-ray disc's room for defect management: none (a BD-R's default), min, "
                            "default (a BD-RE's default) or max; it takes capacity, and on a BD-R "
                            "halves the writing speed")
    if data:
        g.add_argument("--verify", action="store_true", help="compare the disc with the source after writing")
        g.add_argument("--multi", action="store_true", help="leave the disc open for further sessions")


def burn_options(client, args, kind):
    """The option commands, after newSession (which resets them)."""
    s = client.simple
    if not getattr(args, "multi", False):
        s("setCloseCD")
    if kind == "data":
        if args.joliet:
            s("setJoliet")
        if args.rock_ridge:
            s("setRockRidge")
        if args.hfs:
            s("setHFS")
        if args.volume_id:
            s(b"setVolumeID " + encode_word(args.volume_id))
        if args.boot:
            s(b"setBootImage " + encode_word(args.boot.lstrip("/")), what="boot image")
    medium = args.medium or client.settings.medium
    if medium:
        s(b"setMedium " + encode_word(medium), what="medium %s" % medium)
    spare = spare_area(args, medium)
    if spare:
        s("setSpareArea %s" % spare, what="spare area %s" % spare)
    speed = args.speed if args.speed is not None else client.settings.speed
    if speed:
        s("setSpeed %d" % speed, what="speed %d" % speed)
    if args.copies != 1:
        s("setCopies %d" % args.copies, what="%d copies" % args.copies)
    if getattr(args, "verify", False):
        s("setVerify", what="verify")
    if args.key:
        s(b"setAcceptKey " + encode_word(args.key))
    if args.blank_toc:
        s("setBlankTOC")
    if args.dummy:
        s("setLaserOff")
    if getattr(args, "dao", False):
        s("setDAO")
    if args.offline:
        s("setBurnOffline")


def spare_area(args, medium):
    """The spare area asked for, which only a Blu-ray disc has."""
    spare = getattr(args, "spare_area", None)
    if spare and medium not in ("BD-R", "BD-RE"):
        raise Usage("--spare-area is for a Blu-ray disc: give --medium BD-R or BD-RE")
    return spare


def check_copies(args):
    if args.copies < 1:
        raise Usage("--copies must be 1 or more")
    if args.speed is not None and args.speed < 0:
        raise Usage("--speed must not be negative")


def follow(client, args, reporter, command, kind, verify=False):
    medium = getattr(args, "medium", None) or client.settings.medium
    f = Follower(client.conn, reporter, copies=args.copies, medium=medium, kind=kind, verify=verify)
    client.conn.sock.settimeout(None)
    code, text = f.run(command)
    return code, text


def finish(reporter, client, code, text):
    if code == EXIT_OK:
        reporter.emit("result", ok=True, exit=code, text=text)
    else:
        reporter.emit("result", ok=False, exit=code, text=text)
    client.quit()
    return code


def upload_with_progress(reporter, total, files, run):
    reporter.emit("upload_start", files=files, bytes=total,
                  text="uploading %d file%s, %s" % (files, "" if files == 1 else "s", human_size(total)))
    started = time.monotonic()
    # Every 1/200 of the bytes or every 0.1 s, whichever comes first: no
    # reporter shows more, and thousands of small files are not thousands of events.
    step = max(total // 200, 1)
    last = [0, started]

    def progress(done):
        now = time.monotonic()
        if done < total and done - last[0] < step and now - last[1] < 0.1:
            return
        last[0], last[1] = done, now
        reporter.emit("upload", done=done, total=total, percent=round(percent(done, total), 1))
    up = run(progress)
    seconds = time.monotonic() - started
    progress(total)
    rate = total / seconds if seconds > 0 else 0
    reporter.emit("upload_done", files=files, bytes=total, seconds=round(seconds, 3),
                  rate=round(rate), text="uploaded %s in %.1f s (%s/s)" % (human_size(total), seconds,
                                                                          human_size(rate)))
    for entry in getattr(up, "changed", []):
        name = entry if isinstance(entry, str) else os.fsdecode(entry.src)
        reporter.emit("warning", text="%s changed while it was sent; its end is padded with zeros" % name)
    return up


# ---------------------------------------------------------------- commands

def cmd_burn(args, reporter):
    check_copies(args)
    if not args.paths:
        if not args.session:
            raise Usage("burn needs a tree, or --session NAME to burn a session kept on the server")
        return burn_kept_session(args, reporter)
    if args.upload_only and not args.session:
        raise Usage("--upload-only needs --session NAME (and an account), or the upload is lost")
    try:
        plan = plan_tree(args.paths)
    except PlanError as e:
        raise Fail(EXIT_USAGE, str(e))
    for src, why in plan.skipped:
        reporter.emit("warning", text="skipped %s: %s" % (os.fsdecode(src), why))
    if not plan.files and not plan.dirs:
        raise Fail(EXIT_USAGE, "nothing to burn: the trees are empty")
    client = Client(args, reporter)
    if args.upload_only and client.settings.anonymous:
        raise Usage("--upload-only needs an account: anonymous sessions end with the connection")
    medium = args.medium or client.settings.medium or "CD-R"
    spare_area(args, medium)
    if not args.no_check:
        check_tree_fits(args, reporter, plan, medium)
    if args.session:
        client.only_first("a named session")     # it is kept on the server that has it
    else:
        client.choose(medium)
    client.connect()
    try:
        if not args.no_check:
            # On the server reached: with several, the chosen one may not be.
            check_session_limit(client, args, plan)
        client.new_session(args.session)
        burn_options(client, args, "data")
        try:
            upload_with_progress(reporter, plan.total_bytes, len(plan.files),
                                 lambda progress: upload_plan(client.conn, plan, progress))
        except UploadError as e:
            raise Fail(EXIT_REFUSED, "upload refused: %s" % e.text)
        if args.upload_only:
            client.simple("closeSession")
            return finish(reporter, client, EXIT_OK, "kept as session %s; burn it with: pyrelle burn "
                                                     "--session %s" % (args.session, args.session))
        code, text = follow(client, args, reporter, "burnSession", "burn", args.verify)
        if code == EXIT_OK and not args.offline:
            receipts.after_burn(client, args, reporter)
        return finish(reporter, client, code, text)
    finally:
        client.quit()


def check_tree_fits(args, reporter, plan, medium):
    """Stops before anything is uploaded when the image cannot fit."""
    blocks, how = None, "estimate"
    if not args.no_mkisofs:
        blocks, why = media.mkisofs_size(plan.sources, args.joliet, args.rock_ridge, args.hfs,
                                         large_files=media.needs_large_files(plan.sizes().values()))
        if blocks is not None:
            how = "mkisofs"
        else:
            reporter.emit("debug", text="no size from mkisofs (%s); estimating" % why)
    if blocks is None:
        blocks = media.estimate_tree(plan.sizes(), plan.dirs, args.joliet, args.rock_ridge)
    spare = getattr(args, "spare_area", None)
    reporter.emit("estimate", blocks=blocks, bytes=blocks * media.BLOCK, how=how, medium=medium,
                  capacity_blocks=media.capacity(medium, spare),
                  text="the image will take %d MB of the %s's %s" % (media.mb(blocks), medium,
                                                                     media.label(medium, spare)))
    message = media.fits_message(blocks, medium, spare=spare)
    if message:
        raise Fail(EXIT_USAGE, message)


def check_session_limit(client, args, plan):
    """Stops before anything is uploaded when the server's limit per session
    (its status page says it) is smaller than the tree."""
    page, _ = server_status(client.settings.host, client.settings.port, min(args.timeout, 10), client.tls)
    limit = page and page.get("mb_per_session")
    if not limit:
        return
    # The server counts each file in whole kilobytes.
    kbytes = sum((e.size + 1023) // 1024 for e in plan.files)
    if kbytes > limit * 1024:
        # The server's megabytes are 2**20 bytes: said so, so that the numbers compare.
        raise Fail(EXIT_USAGE, "the tree has %d MiB; the server takes at most %d MiB per session "
                               "(its maxMBytesPerSession)" % ((kbytes + 1023) // 1024, limit))


def burn_kept_session(args, reporter):
    client = Client(args, reporter)
    spare_area(args, args.medium or client.settings.medium)
    client.only_first("a named session")
    client.connect()
    try:
        reply = client.simple(b"openSession " + encode_word(args.session), what="cannot open the session")
        counts = dict(h.split(None, 1) for h in reply.hints() if len(h.split()) == 2)
        reporter.emit("session", name=args.session, files=int(counts.get("files", 0)),
                      tracks=int(counts.get("tracks", 0)),
                      text="session %s: %s files, %s tracks" % (args.session, counts.get("files", "?"),
                                                                counts.get("tracks", "?")))
        burn_options(client, args, "data")
        code, text = follow(client, args, reporter, "burnSession", "burn", args.verify)
        if code == EXIT_OK and not args.offline:
            receipts.after_burn(client, args, reporter)
        return finish(reporter, client, code, text)
    finally:
        client.quit()


def audio_pause(args):
    """The pause before each track but the first, in sectors."""
    if args.gapless:
        return 0
    if args.gap is not None:
        if not 0 <= args.gap <= 60:
            raise Usage("--gap must be 0 to 60 seconds")
        return int(round(args.gap * 75))
    return media.PAUSE


def cmd_audio(args, reporter):
    check_copies(args)
    pause = audio_pause(args)
    tracks = []
    seconds = 0.0
    for path in args.files:
        try:
            kind = media.audio_type(path)
            length = media.audio_seconds(path, kind)
            sectors = media.audio_sectors(path, kind)
            size = os.path.getsize(path)
            found = tags.read_tags(path)
        except (OSError, ValueError, KeyError) as e:
            raise Fail(EXIT_USAGE, "%s: %s" % (path, getattr(e, "strerror", None) or e))
        tracks.append((path, kind, size, length, sectors, found))
        seconds += length
    pauses = [0] + [pause] * (len(tracks) - 1)
    total = media.audio_disc_sectors([t[4] for t in tracks], pauses)
    album = tags.album_text([t[5] for t in tracks])
    album = (args.title if args.title is not None else album[0],
             args.performer if args.performer is not None else album[1])
    for number, (path, kind, _, _, sectors, found) in enumerate(tracks, 1):
        title = found.get("title") or os.path.basename(path)
        performer = found.get("performer", "")
        reporter.emit("track", number=number, title=title, performer=performer, sectors=sectors,
                      pause=pauses[number - 1], length=media.msf(sectors),
                      text="%2d. %s%s  %s" % (number, title, " / " + performer if performer else "",
                                             media.msf(sectors)))
    medium = args.medium
    reporter.emit("estimate", seconds=round(seconds, 1), tracks=len(tracks), medium=medium or "CD-R",
                  sectors=total, total=media.msf(total), album=album[0], performer=album[1],
                  text="%d track%s, %s%s" % (len(tracks), "" if len(tracks) == 1 else "s", media.msf(total),
                                             " with pauses" if any(pauses) else ""))
    if not args.no_check:
        message = media.audio_disc_message([t[4] for t in tracks], pauses, medium)
        if message:
            raise Fail(EXIT_USAGE, message)
    client = Client(args, reporter)
    client.choose(medium or client.settings.medium or "CD-R")
    client.connect()
    try:
        features = client.conn.greeting.features
        needed = {"wav": ["audioCDSupport"], "mp3": ["audioCDSupport", "mp3"], "ogg": ["audioCDSupport", "ogg"],
                  "flac": ["audioCDSupport", "flac"]}
        for path, kind, *_ in tracks:
            missing = [f for f in needed[kind] if f not in features]
            if missing:
                raise Fail(EXIT_REFUSED, "the server does not take %s files (%s): %s"
                           % (kind.upper(), ", ".join(missing) + " is off", path))
        client.new_session(args.session)
        burn_options(client, args, "audio")
        if args.gapless or args.gap is not None:
            client.simple("setGap %s" % ("%g" % (pause / 75.0)), what="pauses of %g s" % (pause / 75.0))
        if args.normalise:
            client.simple("setNormalise", what="normalise")
        total = sum(t[2] for t in tracks)

        def run(progress):
            with Uploader(client.conn, progress) as up:
                for path, kind, size, *_ in tracks:
                    if not up.put_track(kind, path, size):
                        break
            return up
        try:
            upload_with_progress(reporter, total, len(tracks), run)
        except UploadError as e:
            raise Fail(EXIT_REFUSED, "upload refused: %s" % e.text)
        if args.title is not None or args.performer is not None:
            words = [encode_word(t) if t else b"-" for t in album]
            client.simple(b"setTrackText 0 " + b" ".join(words), what="the album's CD-TEXT")
        code, text = follow(client, args, reporter, "burnSession", "burn")
        return finish(reporter, client, code, text)
    finally:
        client.quit()


def cmd_image(args, reporter):
    check_copies(args)
    path = args.file
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            f.seek(32768 + 1)
            magic = f.read(5)
    except OSError as e:
        raise Fail(EXIT_USAGE, "%s: %s" % (path, e.strerror))
    if magic != b"CD001":
        reporter.emit("warning", text="%s has no ISO 9660 volume descriptor" % path)
    medium = args.medium or "CD-R"
    blocks = (size + media.BLOCK - 1) // media.BLOCK
    reporter.emit("estimate", blocks=blocks, bytes=size, how="image", medium=medium,
                  text="the image takes %d MB of the %s's %s" % (media.mb(blocks), medium,
                                                                 media.label(medium, args.spare_area)))
    if not args.no_check:
        message = media.fits_message(blocks, medium, spare=args.spare_area)
        if message:
            raise Fail(EXIT_USAGE, message.replace("the tree", "the image"))
    client = Client(args, reporter)
    spare_area(args, args.medium or client.settings.medium)
    client.choose(args.medium or client.settings.medium or "CD-R")
    client.connect()
    try:
        client.new_session(args.session)
        burn_options(client, args, "image")

        def run(progress):
            with Uploader(client.conn, progress) as up:
                up.put_track("iso", path, size)
            return up
        try:
            upload_with_progress(reporter, size, 1, run)
        except UploadError as e:
            raise Fail(EXIT_REFUSED, "upload refused: %s" % e.text)
        code, text = follow(client, args, reporter, "burnSession", "burn", args.verify)
        if code == EXIT_OK and not args.offline:
            receipts.after_burn(client, args, reporter)
        return finish(reporter, client, code, text)
    finally:
        client.quit()


def cmd_copy(args, reporter):
    check_copies(args)
    client = Client(args, reporter)
    client.choose(args.medium or client.settings.medium or "CD-R")
    client.connect()
    try:
        if "copySupport" not in client.conn.greeting.features:
            raise Fail(EXIT_REFUSED, "the server does not copy discs")
        burn_options(client, args, "copy")
        code, text = follow(client, args, reporter, "burnCopy", "copy", args.verify)
        return finish(reporter, client, code, text)
    finally:
        client.quit()


def cmd_blank(args, reporter):
    client = Client(args, reporter)
    client.choose(args.medium)
    client.connect()
    try:
        if args.medium:
            client.simple(b"setMedium " + encode_word(args.medium), what="medium %s" % args.medium)
        if args.speed:
            client.simple("setSpeed %d" % args.speed)
        if args.dummy:
            client.simple("setLaserOff")
        args.copies = 1
        code, text = follow(client, args, reporter, "blank %s" % args.mode, "blank")
        return finish(reporter, client, code, text)
    finally:
        client.quit()


# The words of the drive states, as the status page says them.
STATE_WORDS = {"free": "free", "reserved": "reserved", "blanking": "blanking CD-RW",
               "creating_image": "creating image", "writing": "writing", "fixating": "fixating",
               "verifying": "verifying", "reading": "reading"}


def api_get(host, port, path, timeout=5.0, tls=None):
    """The JSON answer of the server's API at path, or (None, reason); over
    TLS with the connection's verifier tls."""
    try:
        sock = socket.create_connection((host, port), timeout=timeout)
        if tls is not None:
            sock = tls.wrap(sock, host, port)
    except (OSError, TLSError) as e:
        return None, getattr(e, "strerror", None) or str(e)
    try:
        sock.sendall(b"GET %s HTTP/1.0\r\nHost: %s\r\nAccept: application/json\r\n\r\n" % (path.encode(), host.encode()))
        data = b""
        while len(data) < 1 << 22:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        return None, str(e)
    finally:
        sock.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].decode("latin-1")
    if " 200 " not in status + " ":
        return None, status or "no answer"
    try:
        return json.loads(body.decode("utf-8")), None
    except ValueError as e:
        return None, "no JSON from %s: %s" % (path, e)


def statuses(hosts, timeout=5.0, tls=None):
    """[(where, the status API's answer or None, why not)] of every server,
    asked all at once so that an unreachable one costs one timeout."""
    import concurrent.futures

    def one(server):
        doc, why = api_get(server[0], server[1], "/api/v1/status", timeout, tls)
        if doc is not None and not (isinstance(doc, dict) and doc.get("api") == 1
                                    and isinstance(doc.get("drives"), list)):
            doc, why = None, "unknown API version %r" % (doc.get("api") if isinstance(doc, dict) else None)
        return "%s:%d" % server, doc, why
    with concurrent.futures.ThreadPoolExecutor(len(hosts)) as pool:
        return list(pool.map(one, hosts))


def server_status(host, port, timeout=5.0, tls=None):
    """The writers, connections and projects of the server's status API, or
    (None, reason) when the server has no API."""
    doc, why = api_get(host, port, "/api/v1/status", timeout, tls)
    if doc is None:
        return None, why
    if doc.get("api") != 1:
        return None, "unknown API version %r" % doc.get("api")
    writers = []
    for d in doc["drives"]:
        state = STATE_WORDS.get(d["state"], d["state"])
        holder = d["holder"] or {}
        if d["state"] == "reserved" and holder.get("user"):
            state += " by %s@%s" % (holder["user"], holder.get("host") or "?")
        if d["state"] == "reserved" and d["secondsLeft"] is not None:
            left = d["secondsLeft"]
            detail = "%02d:%02d:%02d" % (left // 3600, left // 60 % 60, left % 60)
        elif d["percent"] is not None:
            detail = "%d%%" % d["percent"]
        else:
            detail = ""
        writers.append({"number": d["number"], "name": d["name"],
                        "media": ", ".join(d["capabilities"]["media"]) or "-", "state": state,
                        "detail": detail, "queue": d["queue"]["length"]})
    pair = lambda key: {"open": doc[key]["open"], "max": doc[key]["max"]}
    store, _ = api_get(host, port, "/api/v1/store", timeout, tls)
    return {"writers": writers, "connections": pair("connections"), "sessions": pair("projects"),
            "configuration": doc["configuration"],
            "mb_per_session": store["projects"]["maxMBEach"] if store else None}, None


def cmd_drives(args, reporter):
    """Every server's drives, one server after the other; 1 when any of
    them cannot be reached."""
    client = Client(args, reporter, query=True)
    code = EXIT_OK
    for server in list(client.settings.servers):
        client.use(server)
        client.order = [server]
        try:
            show_drives(args, reporter, client)
        except Fail as e:
            if not client.several:
                raise
            reporter.emit("warning", server=client.where, text=e.text)
            code = e.code
    return code


def show_drives(args, reporter, client):
    conn = client.connect(login=False)
    g = conn.greeting
    client.quit()
    features = [words for key, words in FEATURE_WORDS if key in g.features]
    page, why = server_status(client.settings.host, client.settings.port, min(args.timeout, 10), client.tls)
    info = {"server": client.where, "version": g.version, "method": conn.method,
            "features": sorted(g.features), "numbers": g.numbers, "dvd_writers": g.dvd_media,
            "status": page, "status_missing": why}
    lines = ["%s: %s" % (client.where, g.version or "Pyrelle")]
    lines.append("  features: %s" % (", ".join(features) or "none"))
    n = g.numbers
    lines.append("  speed: default %sx, at most %sx; copies: at most %s" % (
        n.get("defaultSpeed", "?"), n.get("maxSpeed", "?"), n.get("maxCopies", 1)))
    if page and page["writers"]:
        lines.append("  drives:")
        # Columns as wide as their longest entry: a DVD writer's media list is long.
        name_width = max(len(w["name"]) for w in page["writers"])
        media_width = max(len(w["media"]) for w in page["writers"])
        for w in page["writers"]:
            detail = "" if w["detail"] == "" else " (%s)" % w["detail"]
            lines.append("    %d  %-*s  %-*s  %s%s" % (w["number"], name_width, w["name"], media_width, w["media"],
                                                     w["state"], detail))
        for key, words in (("connections", "connections"), ("sessions", "open sessions")):
            if page[key]:
                lines.append("  %s: %s of %s" % (words, page[key]["open"], page[key]["max"]))
    else:
        lines.append("  media: CD-R, CD-RW" + (", DVD writers: " + "; ".join(
            " ".join(w) for w in g.dvd_media) if g.dvd_media else ""))
        lines.append("  (no status: %s)" % why)
    reporter.emit("drives", text="\n".join(lines), **info)


def cmd_account(args, reporter):
    client = Client(args, reporter, query=True)
    client.only_first("the new account")
    client.connect(login=False)
    try:
        reply = client.conn.command(b"newAccount " + encode_word(args.name) + b" " + encode_word(args.email))
        if not reply.ok:
            raise Fail(EXIT_REFUSED, "no account %s: %s" % (args.name, reply.text))
        reporter.emit("account", name=args.name, email=args.email,
                      text="account %s made; its password was mailed to %s" % (args.name, args.email))
        return EXIT_OK
    finally:
        client.quit()


def read_new_password():
    if sys.stdin.isatty():
        first = getpass.getpass("new password: ")
        if getpass.getpass("the same again: ") != first:
            raise Fail(EXIT_USAGE, "the two passwords differ")
        return first
    line = sys.stdin.readline()
    if not line:
        raise Fail(EXIT_USAGE, "no new password on standard input")
    return line.rstrip("\n")


def cmd_passwd(args, reporter):
    client = Client(args, reporter, query=True)
    if not client.settings.user:
        raise Fail(EXIT_USAGE, "passwd needs an account: --user or PYRELLE_USER")
    client.only_first("the password")
    client.connect()
    try:
        new = read_new_password()
        if not new:
            raise Fail(EXIT_USAGE, "an empty password is not allowed")
        if len(new.encode("utf-8")) > 8:
            reporter.emit("warning", text="the server's password hash uses the first 8 characters only")
        client.simple(b"changePassword " + encode_word(new), what="password not changed")
        reporter.emit("passwd", user=client.settings.user,
                      text="password of %s changed; update PYRELLE_PASSWORD or the configuration file"
                      % client.settings.user)
        return EXIT_OK
    finally:
        client.quit()


def cmd_sessions(args, reporter):
    client = Client(args, reporter, query=True)
    client.only_first("the sessions")
    client.connect()
    try:
        names = [decode_reply_name(h) for h in client.simple("listSessions").hints()]
        reporter.emit("sessions", sessions=names, text="\n".join(names) if names else "no sessions")
        return EXIT_OK
    finally:
        client.quit()


def cmd_projects(args, reporter):
    client = Client(args, reporter, query=True)
    client.only_first("the projects")
    client.connect()
    try:
        projects = []
        reply = client.conn.command("listProjects")
        if not reply.ok and not (reply.text or "").startswith("Cannot open the directory"):
            raise Fail(EXIT_REFUSED if reply.final else EXIT_CONNECT, "projects: %s" % reply.text)
        # The directory of an account's projects is made by its first project.
        for h in reply.hints():
            w = h.split()
            if len(w) == 5:
                projects.append({"name": decode_reply_name(w[0]), "files": int(w[1]), "tracks": int(w[2]),
                                 "kbytes": int(w[3]), "modified": int(w[4])})
        text = "\n".join("%-24s %6d files %3d tracks %10s  %s" % (
            p["name"], p["files"], p["tracks"], human_size(p["kbytes"] * 1024),
            time.strftime("%Y-%m-%d %H:%M", time.localtime(p["modified"]))) for p in projects)
        reporter.emit("projects", projects=projects, text=text or "no projects")
        return EXIT_OK
    finally:
        client.quit()


# ---------------------------------------------------------------- the parser

def build_parser():
    p = Parser(prog="pyrelle", description="Burn CDs and DVDs on a Pyrelle server.",
               epilog="Exit codes: 0 done, 1 cannot connect or log in, 2 usage, 3 refused by the "
                      "server, 4 write or verify failed, 130 interrupted. See pyrelle(1).")
    p.add_argument("--version", action="version", version="pyrelle " + __version__)
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)

    d = sub.add_parser("drives", help="the server's drives, media, features and queue")
    add_common(d)
    d.set_defaults(func=cmd_drives)

    b = sub.add_parser("burn", help="write directory trees (and files) to a data disc")
    b.add_argument("paths", nargs="*", metavar="DIR", help="directories (their contents go to the root) or files")
    add_burn_options(b, bd=True)
    g = b.add_argument_group("image options")
    g.add_argument("--joliet", dest="joliet", action="store_true", default=True,
                   help="Joliet names for Windows (on by default)")
    g.add_argument("--no-joliet", dest="joliet", action="store_false")
    g.add_argument("--rock-ridge", dest="rock_ridge", action="store_true", default=True,
                   help="Rock Ridge names and modes for Unix (on by default)")
    g.add_argument("--no-rock-ridge", dest="rock_ridge", action="store_false")
    g.add_argument("--hfs", action="store_true", help="an HFS file system for Macs as well")
    g.add_argument("--volume-id", help="the volume name (default: date and time)")
    g.add_argument("--boot", metavar="FILE", help="El Torito boot image: a path inside the tree")
    g.add_argument("--session", help="a named session of the account: it stays on the server after a "
                                      "failed burn; without DIR, burn the session kept under this name")
    g.add_argument("--upload-only", action="store_true", help="upload into --session and stop")
    g.add_argument("--no-mkisofs", action="store_true", help=argparse.SUPPRESS)
    receipts.add_receipt_option(g)
    add_common(b)
    b.set_defaults(func=cmd_burn)

    a = sub.add_parser("audio", help="write FLAC, MP3, Ogg Vorbis and WAV files to an audio CD, one track each")
    a.add_argument("files", nargs="+", metavar="FILE")
    add_burn_options(a, data=False)
    a.add_argument("--dao", action="store_true", help="disc-at-once")
    a.add_argument("--gapless", action="store_true", help="no pauses between the tracks (disc-at-once)")
    a.add_argument("--gap", type=float, metavar="SECONDS", help="the pause before each track but the first "
                                                                "(default 2)")
    a.add_argument("--title", help="the album's title on the disc (CD-TEXT; default: from the tags)")
    a.add_argument("--performer", help="the album's performer on the disc (CD-TEXT; default: from the tags)")
    a.add_argument("--normalise", "--normalize", action="store_true",
                   help="bring the tracks to one loudness (ReplayGain tags or measured), never clipped")
    a.add_argument("--session", help=argparse.SUPPRESS)
    add_common(a)
    a.set_defaults(func=cmd_audio)

    i = sub.add_parser("image", help="write an ISO image")
    i.add_argument("file", metavar="FILE.iso")
    add_burn_options(i, bd=True)
    i.add_argument("--session", help=argparse.SUPPRESS)
    receipts.add_receipt_option(i)
    add_common(i)
    i.set_defaults(func=cmd_image)

    c = sub.add_parser("copy", help="copy the CD in the server's reader to a disc in its writer")
    add_burn_options(c)
    add_common(c)
    c.set_defaults(func=cmd_copy)

    k = sub.add_parser("blank", help="blank a rewritable disc")
    k.add_argument("mode", choices=("fast", "all"))
    k.add_argument("--medium", "-m", choices=media.MEDIA)
    k.add_argument("--speed", type=int)
    k.add_argument("--dummy", action="store_true", help="simulate")
    add_common(k)
    k.set_defaults(func=cmd_blank, verify=False)

    acc = sub.add_parser("account", help="accounts: account new NAME EMAIL")
    accsub = acc.add_subparsers(dest="action", metavar="ACTION", parser_class=Parser)
    new = accsub.add_parser("new", help="ask the server for an account; the password comes by mail")
    new.add_argument("name")
    new.add_argument("email")
    add_common(new)
    new.set_defaults(func=cmd_account)

    pw = sub.add_parser("passwd", help="change the account's password (read from the terminal or standard input)")
    add_common(pw)
    pw.set_defaults(func=cmd_passwd)

    se = sub.add_parser("sessions", help="the sessions kept on the server")
    add_common(se)
    se.set_defaults(func=cmd_sessions)

    pr = sub.add_parser("projects", help="the account's projects")
    add_common(pr)
    pr.set_defaults(func=cmd_projects)

    receipts.register(sub, add_common)
    return p


def main(argv=None):
    parser = build_parser()
    json_mode = "--json" in (argv if argv is not None else sys.argv[1:])
    try:
        args = parser.parse_args(argv)
        if not getattr(args, "func", None):
            raise Usage(parser.format_usage().rstrip())
    except Usage as e:
        make_reporter(json_mode).error(str(e))
        return EXIT_USAGE
    reporter = make_reporter(args.json, args.quiet, args.verbose)
    try:
        return args.func(args, reporter)
    except Fail as e:
        reporter.emit("result", ok=False, exit=e.code, text=e.text)
        return e.code
    except Usage as e:
        reporter.emit("result", ok=False, exit=EXIT_USAGE, text=str(e))
        return EXIT_USAGE
    except ConfigError as e:
        reporter.emit("result", ok=False, exit=EXIT_USAGE, text=str(e))
        return EXIT_USAGE
    except NameError_ as e:
        reporter.emit("result", ok=False, exit=EXIT_USAGE, text=str(e))
        return EXIT_USAGE
    except KeyboardInterrupt:
        reporter.emit("result", ok=False, exit=EXIT_INTERRUPTED, text="interrupted")
        return EXIT_INTERRUPTED
    except (ConnectionError, socket.timeout, OSError) as e:
        reporter.emit("result", ok=False, exit=EXIT_CONNECT, text="connection to the server lost: %s" % e)
        return EXIT_CONNECT
    finally:
        reporter.close()
