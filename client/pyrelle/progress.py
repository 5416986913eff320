"""Progress: the arithmetic (unit-tested on its own) and the ways of
showing events -- bars on a terminal (tqdm when it is installed, a bar of
our own otherwise), plain lines when standard output is not a terminal,
nothing but errors with --quiet, one JSON object per event with --json.

Every part of the client reports through `Reporter.emit(event, **fields)`;
the events and their fields are listed in the man page pyrelle(1).
"""
import json
import sys
import time

try:  # optional
    import tqdm as _tqdm
except ImportError:  # pragma: no cover - depends on the machine
    _tqdm = None

MiB = 1 << 20


# ---------------------------------------------------------------- arithmetic

def percent(done, total):
    """done of total in percent, 0..100; an empty total counts as done."""
    if total <= 0:
        return 100.0
    return max(0.0, min(100.0, done * 100.0 / total))


def overall_percent(copy_index, copies, copy_percent):
    """Progress over all copies: copy_index counts from 0."""
    copies = max(copies, 1)
    copy_index = max(0, min(copy_index, copies - 1))
    return (copy_index * 100.0 + max(0.0, min(100.0, copy_percent))) / copies


def parse_track_hint(text):
    """"Track 01: 120 of 600" (the recorder's MB written and to write) ->
    (120, 600), or None."""
    words = text.split()
    if len(words) == 5 and words[0] == "Track" and words[1].endswith(":") and words[3] == "of":
        try:
            return int(words[2]), int(words[4])
        except ValueError:
            return None
    return None


def parse_percent_hint(text):
    """"percentDone 45.670000" (decimal) or "percentDone 12" (integer)."""
    words = text.split()
    if len(words) == 2 and words[0] == "percentDone":
        try:
            return max(0.0, min(100.0, float(words[1])))
        except ValueError:
            return None
    return None


def parse_capacity_hint(text):
    """"capacity TOTAL CURRENT USABLE" in kilobytes -> tuple of ints."""
    words = text.split()
    if len(words) == 4 and words[0] == "capacity":
        try:
            return tuple(int(w) for w in words[1:])
        except ValueError:
            return None
    return None


class Rate:
    """Bytes per second over the whole run and the time still to go."""

    def __init__(self, total, clock=time.monotonic):
        self.total = total
        self.clock = clock
        self.start = clock()

    def rate(self, done, now=None):
        elapsed = (self.clock() if now is None else now) - self.start
        return done / elapsed if elapsed > 0 else 0.0

    def eta(self, done, now=None):
        """Seconds still to go, or None when nothing is known yet."""
        r = self.rate(done, now)
        if r <= 0:
            return None
        return max(0.0, (self.total - done) / r)


class Steps:
    """For plain lines: true once for every `step` percent passed."""

    def __init__(self, step=10):
        self.step = step
        self.last = -1

    def passed(self, pct):
        mark = int(pct // self.step)
        if mark > self.last:
            self.last = mark
            return True
        return False


class Throttle:
    """For JSON events: at most one per `seconds`, but always the last."""

    def __init__(self, seconds=0.25, clock=time.monotonic):
        self.seconds = seconds
        self.clock = clock
        self.last = None

    def due(self, final=False):
        now = self.clock()
        if final or self.last is None or now - self.last >= self.seconds:
            self.last = now
            return True
        return False


def human_size(n):
    """Bytes as the client shows them: 999 B, 12.3 kB, 45.6 MB, 1.50 GB
    (powers of 1000, as the sizes of media are given)."""
    if n < 1000:
        return "%d B" % n
    for unit, scale in (("kB", 10 ** 3), ("MB", 10 ** 6), ("GB", 10 ** 9), ("TB", 10 ** 12)):
        if n < scale * 1000 or unit == "TB":
            v = n / scale
            return ("%.2f %s" if v < 10 else "%.1f %s" if v < 100 else "%.0f %s") % (v, unit)


def recorder_mb(mib):
    """The recorders count MiB; shown in MB as every other size."""
    return (mib * MiB + 5 * 10 ** 5) // 10 ** 6


def human_time(seconds):
    if seconds is None:
        return "--:--"
    seconds = int(round(seconds))
    if seconds >= 3600:
        return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
    return "%d:%02d" % (seconds // 60, seconds % 60)


def about_time(seconds):
    """A predicted wait, rounded as one says it: "40 s", "4 min", "2 h"."""
    seconds = int(round(seconds))
    if seconds < 60:
        return "%d s" % seconds
    if seconds < 90 * 60:
        return "%d min" % ((seconds + 30) // 60)
    return "%d h" % ((seconds + 1800) // 3600)


def bar(pct, width):
    """A bar of width characters: "#" for what is done, "-" for the rest."""
    width = max(width, 1)
    filled = int(width * max(0.0, min(100.0, pct)) / 100.0)
    return "#" * filled + "-" * (width - filled)


# ---------------------------------------------------------------- reporters

MEDIUM_CODES = (901, 902, 903, 904, 905)


class Reporter:
    """Base: keeps the state the text reporters share."""

    def __init__(self, out=None, err=None, verbose=False):
        self.out = out or sys.stdout
        self.err = err or sys.stderr
        self.verbose = verbose

    def emit(self, event, **fields):
        # Details (how the client got in, for a query command) are for
        # --verbose and --json only.
        if fields.pop("detail", False) and not self.verbose:
            return
        handler = getattr(self, "on_" + event, None)
        if handler is not None:
            handler(**fields)
        elif "text" in fields:
            self.say(fields["text"])

    def say(self, text):
        pass

    def error(self, text):
        self.close_bar()
        self.err.write("pyrelle: %s\n" % text)
        self.err.flush()

    def close_bar(self):
        pass

    def close(self):
        self.close_bar()

    # --- events every text reporter treats alike
    def on_error(self, text, **_):
        self.error(text)

    def on_tool(self, tag, line, **_):
        if self.verbose:
            self.say("%s: %s" % (tag, line))

    def on_debug(self, text, **_):
        if self.verbose:
            self.say(text)

    def on_result(self, ok, text, **_):
        if ok:
            self.say(text)
        else:
            self.error(text)

    def on_warning(self, text, **_):
        self.error("warning: " + text)

    # A certificate trusted on first use: always shown, also with --quiet.
    def on_trusted(self, text, **_):
        self.error(text)

    # The answers of the query commands are their output, also with --quiet.
    def data(self, text, **_):
        self.close_bar()
        self.out.write(text + "\n")
        self.out.flush()

    on_drives = on_sessions = on_projects = data


class QuietReporter(Reporter):
    """--quiet: errors only (and the answers of the query commands)."""

    def on_result(self, ok, text, **_):
        if not ok:
            self.error(text)


class JsonReporter(Reporter):
    """--json: one JSON object per line and event on standard output."""

    def __init__(self, out=None, err=None, verbose=False):
        Reporter.__init__(self, out, err, verbose)
        self.throttle = {}

    def emit(self, event, **fields):
        if event in ("tool", "debug") and not self.verbose:
            return
        if event in ("upload", "write", "verify", "image", "blank", "format"):
            key = (event, fields.get("copy"))
            t = self.throttle.setdefault(key, Throttle())
            value = (fields.get("done"), fields.get("percent"))
            if value == getattr(t, "value", None) or not t.due(final=fields.get("percent", 0) >= 100):
                return
            t.value = value
        fields.pop("detail", None)
        record = {"event": event, "time": round(time.time(), 3)}
        record.update(fields)
        self.out.write(json.dumps(record, sort_keys=False) + "\n")
        self.out.flush()

    def error(self, text):
        self.emit("error", text=text)


class PlainReporter(Reporter):
    """Standard output is not a terminal: whole lines, progress every 10 %."""

    def __init__(self, out=None, err=None, verbose=False):
        Reporter.__init__(self, out, err, verbose)
        self.steps = {}

    def say(self, text):
        self.out.write(text + "\n")
        self.out.flush()

    def step(self, kind, pct):
        return self.steps.setdefault(kind, Steps()).passed(pct)

    def on_upload(self, done, total, percent, **_):
        if self.step("upload", percent):
            self.say("upload: %3d%% (%s of %s)" % (percent, human_size(done), human_size(total)))

    def on_write(self, percent, done_mb=None, total_mb=None, copy=1, copies=1, **_):
        if self.step("write%d" % copy, percent):
            extra = " (%d of %d MB)" % (recorder_mb(min(done_mb, total_mb)), recorder_mb(total_mb)) if total_mb else ""
            which = " copy %d of %d" % (copy, copies) if copies > 1 else ""
            self.say("write%s: %3d%%%s" % (which, percent, extra))

    def on_verify(self, percent, copy=1, **_):
        if self.step("verify%d" % copy, percent):
            self.say("verify: %3d%%" % percent)

    def on_image(self, percent, **_):
        if self.step("image", percent):
            self.say("image: %3d%%" % percent)

    def on_blank(self, percent, **_):
        if self.step("blank", percent):
            self.say("blank: %3d%%" % percent)

    def on_format(self, percent, **_):
        if self.step("format", percent):
            self.say("format: %3d%%" % percent)


class TerminalReporter(PlainReporter):
    """A terminal: one bar for the upload, one for the write, one for the
    verify; messages between them."""

    def __init__(self, out=None, err=None, verbose=False, use_tqdm=True):
        PlainReporter.__init__(self, out, err, verbose)
        self.use_tqdm = use_tqdm and _tqdm is not None
        self.kind = None
        self.tq = None
        self.rate = None
        self.last_draw = 0.0

    def say(self, text):
        if self.tq is not None:
            self.tq.write(text, file=self.out)
            return
        if self.kind is not None:
            self.out.write("\r\033[K")
        self.out.write(text + "\n")
        if self.kind is not None:
            self.redraw(force=True)
        self.out.flush()

    def open_bar(self, kind, total, unit):
        self.close_bar()
        self.kind = kind
        self.total = total
        self.unit = unit
        self.done = 0
        self.rate = Rate(total)
        if self.use_tqdm:
            if unit == "B":
                self.tq = _tqdm.tqdm(total=total, desc=kind, unit="B", unit_scale=True, unit_divisor=1000,
                                     file=self.out, leave=True, dynamic_ncols=True)
            else:
                self.tq = _tqdm.tqdm(total=100, desc=kind, unit="%", file=self.out, leave=True,
                                     dynamic_ncols=True, bar_format="{l_bar}{bar}| {n:.0f}% {postfix}")

    def update_bar(self, done, postfix=None):
        if self.tq is not None:
            self.tq.update(done - self.tq.n)
            if postfix:
                self.tq.set_postfix_str(postfix, refresh=False)
            return
        self.done = done
        self.postfix = postfix
        self.redraw()

    def redraw(self, force=False):
        now = time.monotonic()
        if not force and now - self.last_draw < 0.1 and self.done < self.total:
            return
        self.last_draw = now
        pct = percent(self.done, self.total)
        if self.unit == "B":
            tail = "%s of %s  %s/s  %s left" % (human_size(self.done), human_size(self.total),
                                              human_size(self.rate.rate(self.done)),
                                              human_time(self.rate.eta(self.done)))
        else:
            tail = getattr(self, "postfix", None) or ""
        self.out.write("\r\033[K%-7s %3d%% [%s] %s" % (self.kind, pct, bar(pct, 30), tail))
        self.out.flush()

    def close_bar(self):
        if self.tq is not None:
            self.tq.close()
            self.tq = None
        elif self.kind is not None:
            self.redraw(force=True)
            self.out.write("\n")
            self.out.flush()
        self.kind = None

    def on_upload_start(self, files, bytes, **_):
        self.say("uploading %d files, %s" % (files, human_size(bytes)))
        self.open_bar("upload", bytes, "B")

    def on_upload(self, done, total, percent, **_):
        if self.kind != "upload":
            self.open_bar("upload", total, "B")
        self.update_bar(done)

    def on_upload_done(self, **fields):
        if self.kind == "upload":
            self.update_bar(self.total)
            self.close_bar()

    def _percent_bar(self, kind, pct, postfix=None):
        if self.kind != kind:
            self.open_bar(kind, 100, "%")
        self.update_bar(pct, postfix)
        if pct >= 100:
            self.close_bar()

    def on_write(self, percent, done_mb=None, total_mb=None, copy=1, copies=1, **_):
        kind = "write" if copies == 1 else "write %d/%d" % (copy, copies)
        postfix = ""
        if total_mb:
            if self.kind != kind:
                self.open_bar(kind, 100, "%")
            # The recorder counts a track's last line once more at its end.
            done = recorder_mb(min(done_mb, total_mb))
            postfix = "%d of %d MB, %.1f MB/s" % (done, recorder_mb(total_mb), self.rate.rate(done))
        self._percent_bar(kind, percent, postfix)

    def on_verify(self, percent, **_):
        self._percent_bar("verify", percent)

    def on_image(self, percent, **_):
        self._percent_bar("image", percent)

    def on_blank(self, percent, **_):
        self._percent_bar("blank", percent)

    def on_format(self, percent, **_):
        self._percent_bar("format", percent)


def make_reporter(json_mode=False, quiet=False, verbose=False, out=None, err=None):
    out = out or sys.stdout
    if json_mode:
        return JsonReporter(out, err, verbose)
    if quiet:
        return QuietReporter(out, err, verbose)
    if hasattr(out, "isatty") and out.isatty():
        return TerminalReporter(out, err, verbose)
    return PlainReporter(out, err, verbose)
