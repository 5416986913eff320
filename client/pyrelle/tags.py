"""Title and performer of audio files, read from their tags the way the
server reads them for CD-TEXT: ID3v2 in front of an MP3 (ID3v1 at its end
for what that lacks), the Vorbis comments of Ogg and FLAC files."""
import os
import struct

FIELDS = ("title", "performer", "album", "album_performer")
_ID3 = {"TIT2": "title", "TT2": "title", "TPE1": "performer", "TP1": "performer",
        "TALB": "album", "TAL": "album", "TPE2": "album_performer", "TP2": "album_performer"}
_VORBIS = {"TITLE": "title", "ARTIST": "performer", "ALBUM": "album",
           "ALBUMARTIST": "album_performer", "ALBUM ARTIST": "album_performer"}
HEAD = 256 * 1024


def _syncsafe(b):
    return (b[0] & 0x7F) << 21 | (b[1] & 0x7F) << 14 | (b[2] & 0x7F) << 7 | (b[3] & 0x7F)


def id3v2_size(head):
    if len(head) < 10 or head[:3] != b"ID3" or any(c & 0x80 for c in head[6:10]):
        return 0
    return 10 + _syncsafe(head[6:10]) + (10 if head[5] & 0x10 else 0)


def _text(encoding, data):
    if encoding in (1, 2):
        end = 0
        while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
            end += 2
        raw = data[:end]
        codec = "utf-16" if encoding == 1 and raw[:2] in (b"\xff\xfe", b"\xfe\xff") else "utf-16-be"
        return raw.decode(codec, "replace")
    raw = data.split(b"\0", 1)[0]
    return raw.decode("utf-8" if encoding == 3 else "latin-1", "replace")


def _set(tags, field, value):
    value = value.strip(" ")
    if value and not tags.get(field):
        tags[field] = value


def read_id3v2(head, tags):
    size = id3v2_size(head)
    major = head[3] if size else 0
    if major not in (2, 3, 4):
        return
    body = head[10:10 + _syncsafe(head[6:10])]
    if head[5] & 0x80 and major < 4:
        body = body.replace(b"\xff\x00", b"\xff")
    at = 0
    if head[5] & 0x40 and major >= 3 and len(body) >= 4:
        at = 4 + struct.unpack(">I", body[:4])[0] if major == 3 else _syncsafe(body[:4])
    id_size, header = (3, 6) if major == 2 else (4, 10)
    while at + header <= len(body) and body[at] != 0:
        h = body[at:at + header]
        if major == 2:
            n = int.from_bytes(h[3:6], "big")
        elif major == 3:
            n = struct.unpack(">I", h[4:8])[0]
        else:
            n = _syncsafe(h[4:8])
        data = body[at + header:at + header + n]
        frame = h[:id_size].decode("latin-1")
        at += header + n
        if len(data) < n:
            break
        if major == 4 and h[9] & 0x01:
            data = data[4:]
        if major == 4 and h[9] & 0x02:
            data = data.replace(b"\xff\x00", b"\xff")
        if frame in _ID3 and data and data[0] <= 3 and not (major >= 3 and h[9] & (0xC0 if major == 3 else 0x0C)):
            _set(tags, _ID3[frame], _text(data[0], data[1:]))


def read_id3v1(tail, tags):
    if len(tail) >= 128 and tail[-128:-125] == b"TAG":
        t = tail[-128:]
        for field, at in (("title", 3), ("performer", 33), ("album", 63)):
            _set(tags, field, t[at:at + 30].split(b"\0", 1)[0].decode("latin-1"))


def read_vorbis_comment(data, tags):
    try:
        vendor = struct.unpack("<I", data[:4])[0]
        at = 4 + vendor
        count = struct.unpack("<I", data[at:at + 4])[0]
        at += 4
        for _ in range(count):
            n = struct.unpack("<I", data[at:at + 4])[0]
            entry = data[at + 4:at + 4 + n].decode("utf-8", "replace")
            at += 4 + n
            key, _, value = entry.partition("=")
            if key.upper() in _VORBIS:
                _set(tags, _VORBIS[key.upper()], value)
    except struct.error:
        pass


def read_ogg(data, tags):
    """The comment header: the second packet of the first stream."""
    packets, packet, at, serial = 0, b"", 0, None
    while at + 27 <= len(data) and packets < 2 and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        table = data[at + 27:at + 27 + segments]
        page_serial = data[at + 14:at + 18]
        pos = at + 27 + segments
        at = pos + sum(table)
        if serial is not None and page_serial != serial:
            continue
        serial = page_serial
        for n in table:
            if packets == 1:
                packet += data[pos:pos + n]
            pos += n
            if n < 255:
                packets += 1
                if packets == 2:
                    break
    if packet[:7] == b"\x03vorbis":
        read_vorbis_comment(packet[7:], tags)


def read_flac(data, tags):
    at = 0
    while at + 4 <= len(data):
        kind, n = data[at], int.from_bytes(data[at + 1:at + 4], "big")
        if kind & 0x7F == 4:
            read_vorbis_comment(data[at + 4:at + 4 + n], tags)
        if kind & 0x80:
            break
        at += 4 + n


def read_tags(path):
    """{"title", "performer", "album", "album_performer"}: the texts found
    (fields the file lacks are missing)."""
    tags = {}
    with open(path, "rb") as f:
        head = f.read(HEAD)
        size = os.fstat(f.fileno()).st_size
        f.seek(max(0, size - 128))
        tail = f.read(128)
    skip = id3v2_size(head)
    if skip:
        read_id3v2(head, tags)
    rest = head[skip:]
    if rest[:4] == b"fLaC":
        read_flac(rest[4:], tags)
    elif rest[:4] == b"OggS":
        read_ogg(rest, tags)
    read_id3v1(tail, tags)
    return tags


def album_text(track_tags):
    """The album's title and performer as the server derives them: the first
    album and album artist found, else the performer every track shares."""
    title = next((t["album"] for t in track_tags if t.get("album")), "")
    performer = next((t["album_performer"] for t in track_tags if t.get("album_performer")), "")
    performers = {t.get("performer", "") for t in track_tags}
    if not performer and len(performers) == 1:
        performer = performers.pop()
    return title, performer
