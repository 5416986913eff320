"""Names and argument words of the native protocol.

The server splits a command line at white space and decodes every argument
word. From protocol 4 on the decoding is the percent form: "%" and two
hexadecimal digits (or "%u" and four) stand for one character code, every
other byte is kept. The client therefore escapes exactly the bytes that
would split or end a word or be taken for an escape -- bytes below 33, "%"
and DEL -- and sends all other bytes as they are. Bytes of 128 and above are
sent raw: the server keeps them unchanged whatever its `useUTF8` setting,
so a UTF-8 file name arrives as the same UTF-8 bytes (an escaped %C3%A9 would
be stored as two characters when `useUTF8` is on).

Names in the server's replies come in the form of `encodeName` (characters
below 33, above 126 and "%" as %XX or %uXXXX); `decode_reply_name` reads
them back.
"""
LINE_MAX = 1023          # the server reads at most 1023 bytes of a line at once
PROTOCOL = 4             # the protocol number this client speaks


class NameError_(ValueError):
    """A name that cannot be sent (too long for one command line)."""


import re

_ESCAPED = re.compile(rb"[\x00-\x20%\x7f]")


def to_bytes(text):
    if isinstance(text, bytes):
        return text
    if isinstance(text, str):
        return text.encode("utf-8", "surrogateescape")
    return bytes(text)


def encode_word(text):
    """One argument word (bytes) in the percent form of protocol 4.

    >>> encode_word("My File%.txt")
    b'My%20File%25.txt'
    """
    data = to_bytes(text)
    if not data:
        # An empty word would vanish from the line; the server reads "%"
        # at the very end of a word as the end of that word.
        return b"%"
    # Most names need no escape at all; a tree of thousands of files is
    # encoded at the speed of the regular expression engine.
    return _ESCAPED.sub(lambda m: b"%%%02X" % m.group()[0], data)


def decode_word(word):
    """What the server's decoder makes of a word (useUTF8 off), as bytes.

    The inverse of encode_word; used by the tests and for names the client
    shows back to the user."""
    data = to_bytes(word)
    out = bytearray()
    i = 0
    hexdigits = b"0123456789abcdefABCDEF"
    while i < len(data):
        b = data[i]
        if b != 0x25:
            out.append(b)
            i += 1
            continue
        if i + 1 >= len(data):
            break
        if data[i + 1] == 0x75:  # %uXXXX
            if i + 2 >= len(data):
                break
            digits = data[i + 2:i + 6]
            if len(digits) == 4 and all(c in hexdigits for c in digits):
                code = int(digits, 16)
                out += bytes([code]) if 0 < code < 256 else b"_"
                i += 6
            else:
                out += b"_"
                i += 3
            continue
        digits = data[i + 1:i + 3]
        if len(digits) == 2 and all(c in hexdigits for c in digits):
            code = int(digits, 16)
            out += bytes([code]) if code else b"_"
            i += 3
        else:
            out += b"_"
            i += 2
    return bytes(out)


def decode_reply_name(word):
    """A name of a reply line (the server's encodeName) as text."""
    data = to_bytes(word)
    out = []
    i = 0
    hexdigits = "0123456789abcdefABCDEF"
    text = data.decode("latin-1")
    while i < len(text):
        c = text[i]
        if c == "%" and text[i + 1:i + 2] == "u" and len(text) >= i + 6 \
                and all(d in hexdigits for d in text[i + 2:i + 6]):
            out.append(chr(int(text[i + 2:i + 6], 16)))
            i += 6
        elif c == "%" and len(text) >= i + 3 and all(d in hexdigits for d in text[i + 1:i + 3]):
            out.append(chr(int(text[i + 1:i + 3], 16)))
            i += 3
        else:
            out.append(c)
            i += 1
    # Codes up to 255 were single bytes of the stored name; read them as UTF-8
    # when they form it.
    s = "".join(out)
    try:
        return s.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return s


def command_line(command, *words):
    """A whole command line (bytes, without the line feed) with every
    argument encoded; raises NameError_ when it does not fit the server's
    line buffer."""
    parts = [command.encode("ascii")] + [encode_word(w) for w in words]
    line = b" ".join(parts)
    if len(line) > LINE_MAX:
        raise NameError_("the command line for %r is %d bytes long; the server takes at most %d"
                         % (to_bytes(words[0]).decode("utf-8", "replace") if words else command,
                            len(line), LINE_MAX))
    return line


def disc_path(parts):
    """A path on the disc from its components (str or bytes), joined with "/"."""
    return b"/".join(to_bytes(p) for p in parts)
