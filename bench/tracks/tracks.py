#!/usr/bin/env python3
"""Storing a 10-minute MP3 as a CD audio track through the real daemon: a
native client sends it with putTrack over loopback and closes the session
(which drains the decoder and writes the WAV header), against mpg123 run
directly on the same file with the same arguments, its output into a file on
the same disk. Prints both times and their ratio (goal >= 0.9).

Environment: PYRELLE_BIN (the daemon), PYRELLE_HELPERS_DIR (built helpers).
Usage: tracks.py MP3_FILE [rounds]
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
import pyrelle_harness as harness  # noqa: E402

MPG123_ARGS = ["-q", "-r", "44100", "-s", "--stereo", "-"]  # as the server runs it


def direct_round(mp3, directory):
    out = os.path.join(directory, "direct.raw")
    os.sync()
    start = time.monotonic()
    with open(mp3, "rb") as src, open(out, "wb") as dst:
        subprocess.run(["mpg123"] + MPG123_ARGS, stdin=src, stdout=dst, check=True)
    seconds = time.monotonic() - start
    size = os.path.getsize(out)
    os.unlink(out)
    return seconds, size


def daemon_round(client, data, spool):
    os.sync()
    reply = client.command("newSession")
    if not reply.ok:
        raise SystemExit("newSession: %s" % reply.final)
    start = time.monotonic()
    reply = client.upload("putTrack mp3 %d" % len(data), data)
    if not reply.ok:
        raise SystemExit("putTrack: %s" % reply.final)
    reply = client.command("closeSession")
    seconds = time.monotonic() - start
    if not reply.ok:
        raise SystemExit("closeSession: %s" % reply.final)
    tracks = [os.path.join(root, name) for root, _, names in os.walk(spool) for name in names
              if name == "track001.wav"]
    size = os.path.getsize(tracks[0]) - 44
    return seconds, size


def main():
    mp3 = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with open(mp3, "rb") as f:
        data = f.read()
    scratch = harness.Scratch("pyrelle-bench-tracks-")
    try:
        scratch.write_config(maxMBytesPerSession="2000", logLevel="1", **scratch.tool_lines())
        scratch.write_root_config()
        daemon = harness.Daemon(scratch)
        try:
            if not daemon.wait_listening():
                raise SystemExit("the daemon does not listen:\n" + daemon.output())
            client = daemon.native(timeout=300)
            greeting = client.greeting()
            if not greeting.ok:
                raise SystemExit("the daemon refuses clients: %s\n%s" % (greeting.final, daemon.output()[-2000:]))
            best_direct = best_daemon = None
            for i in range(rounds):
                d, direct_bytes = direct_round(mp3, scratch.dir)
                s, stored_bytes = daemon_round(client, data, scratch.spool)
                if stored_bytes != direct_bytes:
                    raise SystemExit("the track holds %d bytes of audio, mpg123 wrote %d" % (stored_bytes, direct_bytes))
                print("round %d: mpg123 directly %.3f s, putTrack through the daemon %.3f s" % (i + 1, d, s))
                best_direct = d if best_direct is None else min(best_direct, d)
                best_daemon = s if best_daemon is None else min(best_daemon, s)
            client.command("quit")
            client.close()
            print("audio stored: %d bytes (%.1f s of CD audio)" % (stored_bytes, stored_bytes / 176400))
            print("mpg123 directly:            %.3f s" % best_direct)
            print("putTrack through the daemon: %.3f s" % best_daemon)
            print("ratio direct/daemon:         %.3f (goal >= 0.9)" % (best_direct / best_daemon))
        finally:
            daemon.stop()
    finally:
        scratch.cleanup()


if __name__ == "__main__":
    main()
