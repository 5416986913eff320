"""Capacities of the media and the check that a burn fits, made before
anything is uploaded and before any drive is reserved.

A data tree is measured with the local mkisofs (or genisoimage) and the same
options the server will give it ("-print-size"), or, without one, estimated
from the sizes of the files. Audio is measured in CD frames of 2352 bytes
(75 per second) from the headers of the files.
"""
import os
import shutil
import struct
import subprocess

BLOCK = 2048
CD_FRAME = 2352

# Blocks of 2048 bytes (CDs: 80 minutes; DVDs: single and double layer;
# Blu-ray discs: single layer, a BD-R without a spare area as the server
# writes it by default, a BD-RE with the default one), as the drives report
# them and the virtual drives of the simulation kit have them.
CAPACITY = {
    "CD-R": 359849, "CD-RW": 359849, "CD": 359849,
    "DVD-R": 2298496, "DVD-RW": 2298496, "DVD+R": 2295104, "DVD+RW": 2295104, "DVD": 2295104,
    "DVD-R-DL": 4171712, "DVD+R-DL": 4173824,
    "BD-R": 12219392, "BD-RE": 11826176,
}
# A Blu-ray disc's blocks by the spare area it is formatted with (the
# server's setSpareArea).
SPARE_CAPACITY = {"none": 12219392, "min": 12088320, "default": 11826176, "max": 5796864}
MEDIA = ("CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-R-DL", "DVD+R-DL", "BD-R", "BD-RE")
# The media a tree that does not fit is sent to, smallest first.
LARGER = ("CD-R", "DVD+R", "DVD-R", "DVD+R-DL", "DVD-R-DL", "BD-R")


def mb(blocks):
    """Blocks as whole megabytes (10**6 bytes, as media sizes are given), rounded up."""
    return (blocks * BLOCK + 10 ** 6 - 1) // 10 ** 6


def capacity(medium, spare=None):
    """The blocks the medium holds; a Blu-ray disc's by the spare area asked for."""
    if spare and medium in ("BD-R", "BD-RE"):
        return SPARE_CAPACITY[spare]
    return CAPACITY.get(medium)


def label(medium, spare=None):
    """What the medium holds, in megabytes rounded to the nearest."""
    return "%d MB" % (((capacity(medium, spare) or 0) * BLOCK + 5 * 10 ** 5) // 10 ** 6)


def suggest(blocks, supported=None):
    """The smallest medium that holds blocks, preferring the server's."""
    order = list(LARGER)
    if supported:
        order = [m for m in order if m in supported] or order
    for m in order:
        if blocks <= CAPACITY[m]:
            return m
    return None


class Estimate:
    def __init__(self, blocks, how, note=None):
        self.blocks = blocks        # 2048-byte blocks of the image
        self.how = how              # "mkisofs" or "estimate" or "image"
        self.note = note


def fits_message(blocks, medium, supported=None, spare=None):
    """None when blocks fit on the medium (a Blu-ray disc with the spare area
    asked for), otherwise the sentence that says why not."""
    room = capacity(medium or "CD-R", spare)
    if room is None or blocks <= room:
        return None
    text = "the tree needs %d MB; a %s holds %s" % (mb(blocks), medium or "CD-R", label(medium or "CD-R", spare))
    if spare and medium in ("BD-R", "BD-RE"):
        text += " with the spare area %s" % spare
        if blocks <= SPARE_CAPACITY["none"]:
            return text + "; a smaller --spare-area leaves room for it"
    other = suggest(blocks, supported)
    if other and other != medium:
        text += "; use --medium %s" % other
    elif other is None:
        largest = LARGER[-1]
        text += ("; no medium holds more" if (medium or "CD-R") == largest else
                 "; no medium holds it, not even a %s (%s)" % (largest, label(largest)))
    return text


# The largest file ISO 9660 holds in one extent. The server builds a session
# with a larger file by xorrisofs (ISO 9660 level 3, the file in several
# extents), since genisoimage refuses such a file ("-allow-limited-size was
# not specified"); the size is measured the same way here.
LARGEST_SINGLE_EXTENT = 0xFFFFFFFF


def needs_large_files(sizes):
    """True when a file of the sizes given is built by xorrisofs on the server."""
    return any(size > LARGEST_SINGLE_EXTENT for size in sizes)


def mkisofs_program(large_files=False):
    if large_files:
        return shutil.which("xorrisofs")
    return shutil.which("mkisofs") or shutil.which("genisoimage")


def mkisofs_size(sources, joliet, rock_ridge, hfs=False, program=None, timeout=300, large_files=False):
    """Blocks from "mkisofs -print-size" with the options of the server's
    image builder, or (None, reason). large_files: the tree holds a file
    over LARGEST_SINGLE_EXTENT, measured with xorrisofs as the server builds it."""
    program = program or mkisofs_program(large_files)
    if not program:
        return None, "no xorrisofs here" if large_files else "no mkisofs here"
    args = [program, "-quiet", "-print-size", "-follow-links", "-full-iso9660-filenames", "-graft-points"]
    if large_files:
        args += ["-iso-level", "3"]
    if hfs:
        args.append("-hfsplus" if large_files else "-hfs")
    if joliet:
        args.append("-joliet")
    if rock_ridge:
        args.append("-rational-rock")
    for dest, src in sources:
        dest = dest.replace(b"\\", b"\\\\").replace(b"=", b"\\=")
        args.append(os.fsdecode(b"/" + dest + b"=" + os.fsencode(src)) if dest else os.fsdecode(src))
    try:
        run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, str(e)
    text = run.stdout.decode("latin-1") + "\n" + run.stderr.decode("latin-1")
    if run.returncode != 0:
        last = [l for l in run.stderr.decode("utf-8", "replace").splitlines() if l.strip()]
        return None, (last[-1] if last else "exit status %d" % run.returncode)
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("Total extents scheduled to be written ="):
            return int(line.rsplit("=", 1)[1]), None
        if line.isdigit():
            return int(line), None
    return None, "no size in mkisofs's output"


def estimate_tree(files, directories, joliet=True, rock_ridge=True):
    """A local estimate of the image size in blocks: every file rounded up
    to whole blocks, directory records of about 100 bytes per entry (more
    with Rock Ridge), a second directory tree for Joliet, and the system
    area, volume descriptors and path tables."""
    blocks = 16 + 4 + 4   # system area, descriptors, path tables
    for size in files.values():
        blocks += (size + BLOCK - 1) // BLOCK
    entries = len(files) + len(directories)
    per_entry = 34 + 31 + (120 if rock_ridge else 0)
    trees = 2 if joliet else 1
    blocks += trees * ((entries * per_entry + BLOCK - 1) // BLOCK + len(directories) + 1)
    return blocks


# ---- audio

def wav_seconds(path):
    """Seconds of a WAV file from its header (data size / bytes per second)."""
    samples, rate = wav_samples(path)
    return samples / rate if rate else 0.0


def wav_samples(path):
    """(sample frames, rate) of a WAV file from its header."""
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            raise ValueError("not a WAV file")
        byte_rate = 0
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                raise ValueError("WAV file without data")
            cid, size = struct.unpack("<4sI", chunk)
            if cid == b"fmt ":
                fmt = f.read(size)
                byte_rate = struct.unpack("<I", fmt[8:12])[0]
                rate, align = struct.unpack("<I", fmt[4:8])[0], struct.unpack("<H", fmt[12:14])[0]
                continue
            if cid == b"data":
                if size == 0 or size == 0xFFFFFFFF:
                    size = os.fstat(f.fileno()).st_size - f.tell()
                return (size // align if byte_rate and align else 0), rate
            f.seek(size + (size & 1), 1)


_MP3_RATES = {3: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],   # MPEG 1 layer 3
              2: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]}       # MPEG 2/2.5
_MP3_SAMPLE = {3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000]}


def mp3_seconds(path):
    """Seconds of an MP3 file: from a Xing/Info frame count when there is
    one, else the size after the tags over the first frame's bit rate."""
    size = os.path.getsize(path)
    offset = 0
    with open(path, "rb") as f:
        head = f.read(10)
        if head[:3] == b"ID3" and len(head) == 10:
            offset = 10 + (((head[6] & 0x7F) << 21) | ((head[7] & 0x7F) << 14)
                           | ((head[8] & 0x7F) << 7) | (head[9] & 0x7F))
        f.seek(offset)
        data = f.read(1 << 16)
    size -= offset
    pos = 0
    while pos + 4 <= len(data):
        if data[pos] == 0xFF and (data[pos + 1] & 0xE0) == 0xE0:
            version = (data[pos + 1] >> 3) & 3        # 3 MPEG1, 2 MPEG2, 0 MPEG2.5
            layer = (data[pos + 1] >> 1) & 3          # 1 layer III
            rate_index = data[pos + 2] >> 4
            sr_index = (data[pos + 2] >> 2) & 3
            if version != 1 and layer == 1 and 0 < rate_index < 15 and sr_index < 3:
                kbps = _MP3_RATES[3 if version == 3 else 2][rate_index]
                sample_rate = _MP3_SAMPLE[version][sr_index]
                samples = 1152 if version == 3 else 576
                for tag in (b"Xing", b"Info"):
                    x = data.find(tag, pos, pos + 200)
                    if x >= 0 and x + 12 <= len(data) and data[x + 7] & 1:
                        frames = struct.unpack(">I", data[x + 8:x + 12])[0]
                        return frames * samples / sample_rate
                return (size - pos) * 8 / (kbps * 1000.0)
        pos += 1
    raise ValueError("no MP3 frame found")


def ogg_seconds(path):
    """Seconds of an Ogg Vorbis file: last granule position / sample rate."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(4096)
        f.seek(max(0, size - 65536))
        tail = f.read()
    i = head.find(b"\x01vorbis")
    if i < 0:
        raise ValueError("not an Ogg Vorbis file")
    rate = struct.unpack("<I", head[i + 12:i + 16])[0]
    last = tail.rfind(b"OggS")
    if last < 0 or last + 14 > len(tail) or not rate:
        raise ValueError("no Ogg page found")
    granule = struct.unpack("<q", tail[last + 6:last + 14])[0]
    return max(granule, 0) / rate


def flac_samples(path):
    """(sample frames, rate) of a FLAC file from its STREAMINFO block."""
    from .tags import id3v2_size
    with open(path, "rb") as f:
        head = f.read(1 << 16)
        skip = id3v2_size(head)
        if skip > len(head):
            f.seek(skip)
            head = f.read(64)
            skip = 0
    info = head[skip:skip + 42]
    if info[:4] != b"fLaC" or len(info) < 42 or info[4] & 0x7F != 0:
        raise ValueError("not a FLAC file")
    bits = int.from_bytes(info[18:26], "big")
    rate = bits >> 44
    samples = bits & ((1 << 36) - 1)
    if not rate:
        raise ValueError("FLAC file without a sample rate")
    return samples, rate


def flac_seconds(path):
    samples, rate = flac_samples(path)
    return samples / rate


def audio_type(path):
    """"mp3", "ogg", "flac" or "wav" by the file's first bytes (then by its name)."""
    from .tags import id3v2_size
    with open(path, "rb") as f:
        head = f.read(12)
        skip = id3v2_size(head)
        if skip:
            f.seek(skip)
            after = f.read(4)
    if head[:4] == b"RIFF" and head[8:12] == b"WAVE":
        return "wav"
    if head[:4] == b"OggS":
        return "ogg"
    if head[:4] == b"fLaC" or (skip and after == b"fLaC"):
        return "flac"
    if head[:3] == b"ID3" or (len(head) > 1 and head[0] == 0xFF and head[1] & 0xE0 == 0xE0):
        return "mp3"
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if ext in ("mp3", "ogg", "wav", "flac"):
        return ext
    raise ValueError("not an MP3, Ogg Vorbis, FLAC or WAV file")


def audio_seconds(path, kind):
    return {"wav": wav_seconds, "mp3": mp3_seconds, "ogg": ogg_seconds, "flac": flac_seconds}[kind](path)


AUDIO_SECTORS = 359849        # sectors of 1/75 s on an 80-minute CD, as the virtual drives have them
PAUSE = 150                   # the pause before a track (but the first) unless the client chooses another


def audio_sectors(path, kind):
    """Sectors the track takes on the disc: its samples at 44100 Hz (exact
    for WAV and FLAC, from the length for MP3 and Ogg), padded to a whole
    sector."""
    if kind in ("wav", "flac"):
        samples, rate = (wav_samples if kind == "wav" else flac_samples)(path)
        cd = -(-samples * 44100 // rate) if rate else 0
    else:
        cd = int(-(-audio_seconds(path, kind) * 44100 // 1))
    return -(-cd // 588)


def msf(sectors):
    """Sectors as minutes:seconds.hundredths."""
    return "%d:%02d.%02d" % (sectors // 4500, sectors // 75 % 60, sectors % 75 * 100 // 75)


def audio_disc_sectors(track_sectors, pauses):
    """Sectors of the disc's audio: the tracks and the pause before each but the first."""
    return sum(track_sectors) + sum(pauses[1:])


def audio_disc_message(track_sectors, pauses, medium):
    """None when the tracks with their pauses fit an 80-minute CD, else why not."""
    if medium and not medium.startswith("CD"):
        return "audio CDs are written on CD-R or CD-RW, not on %s" % medium
    total = audio_disc_sectors(track_sectors, pauses)
    if total <= AUDIO_SECTORS:
        return None
    with_pauses = " with their pauses" if any(pauses[1:]) else ""
    return "the tracks play %s%s; a CD holds %s" % (msf(total), with_pauses, msf(AUDIO_SECTORS))
