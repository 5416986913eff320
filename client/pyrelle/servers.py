"""Choosing among several servers.

Every machine with drives runs its own server; a client given several
(`--server a,b`, PYRELLE_SERVER or the configuration's "server = a, b")
asks each one's status API which of its drives would take the job and
when that drive would start it, and sends the job to the server that
starts soonest. The drive's queue tells "startsIn" (seconds until a job
queued now would start; null while the server cannot tell); a server that
does not say it is ranked by what it does say: a free drive with an empty
queue starts at once, any other after every such drive, a busy drive after
a free one, a longer queue after a shorter one. Servers whose status cannot
be read come after those whose status says they have a drive for the job
(their order kept), and servers without one last: they are tried only when
nothing better can be reached, so that the user reads their refusal.
"""

# A job with no medium named: what each kind of job writes by default.
DEFAULT_MEDIUM = {"burn": "CD-R", "copy": "CD-R"}
REWRITABLE = ("CD-RW", "DVD-RW", "DVD+RW", "BD-RE")


def writes(drive, medium):
    """Whether a drive of the status API writes the medium; medium None
    (a blank without one) asks for any rewritable medium."""
    caps = drive.get("capabilities") or {}
    if medium is None:
        return any(writes(drive, m) for m in REWRITABLE)
    speeds = caps.get("speeds") or {}
    return medium in (caps.get("media") or ()) or (speeds.get(medium) or 0) > 0


def drive_wait(drive):
    """The drive's place in the ranking: (0, seconds, busy, queue length)
    when its start is known, (1, busy, queue length) when it is not.
    Smaller starts sooner. On equal predictions a free drive goes first: a
    holder still waiting for its disc is predicted to start at once, but
    nobody knows when that disc comes."""
    queue = drive.get("queue") or {}
    length = queue.get("length") or 0
    busy = int(drive.get("state") != "free")
    starts = queue.get("startsIn")
    if isinstance(starts, (int, float)) and not isinstance(starts, bool) and starts >= 0:
        return (0, float(starts), busy, length)
    if not busy and length == 0:
        return (0, 0.0, 0, 0)
    return (1, busy, length)


def about(seconds):
    """A predicted wait in words."""
    if seconds < 1:
        return "at once"
    if seconds < 90:
        return "in about %d s" % max(1, round(seconds))
    if seconds < 5400:
        return "in about %d min" % round(seconds / 60)
    return "in about %.1f h" % (seconds / 3600)


def describe_wait(drive):
    wait = drive_wait(drive)
    if wait[0] == 0:
        return "drive %s starts %s" % (drive.get("number"), about(wait[1]))
    length = wait[2]
    return "drive %s %s, %d in its queue, start unknown" % (
        drive.get("number"), "busy" if wait[1] else "free", length)


class Choice:
    """One server as the chooser saw it."""

    def __init__(self, where, rank, drive=None, why=None):
        self.where = where      # "host:port", as given
        self.rank = rank        # sort key: smaller is tried first
        self.drive = drive      # the best suitable drive of its status, or None
        self.why = why          # why it has no drive: status unread or no drive for the medium

    @property
    def summary(self):
        if self.drive is not None:
            return describe_wait(self.drive)
        return self.why


def choose(statuses, medium):
    """The servers in the order to try them, best first.

    statuses: a list of (where, status document or None, reason) in the
    user's order; medium: the medium the job writes (None for a blank of
    any rewritable medium). Returns a list of Choice; ties keep the user's
    order."""
    choices = []
    for index, (where, doc, reason) in enumerate(statuses):
        if doc is None:
            choices.append(Choice(where, (1, index), why="no status (%s)" % (reason or "no answer")))
            continue
        suitable = [d for d in doc.get("drives") or () if writes(d, medium)]
        if not suitable:
            choices.append(Choice(where, (2, index), why="no drive for %s" % (medium or "rewritable discs")))
            continue
        best = min(suitable, key=drive_wait)
        choices.append(Choice(where, (0, drive_wait(best), index), drive=best))
    return sorted(choices, key=lambda c: c.rank)


def choice_line(choices):
    """The one line that tells the user where the job goes and why."""
    first = choices[0]
    others = "; ".join("%s: %s" % (c.where, c.summary) for c in choices[1:])
    return "chose %s (%s)%s" % (first.where, first.summary, "; " + others if others else "")
