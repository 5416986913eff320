/*
 * Turns the first and last bytes of an audio file into text fields and gain values, and squeezes
 * such text into single-byte form for CD-TEXT. readFile loads both ends and hands them to read,
 * which takes a leading ID3v2 tag first, then looks behind it for FLAC or Ogg data, and ends with
 * ID3v1. FLAC and Ogg both finish in readVorbisComment. The order matters because the shared
 * fields keep their first value. Length fields are checked against the bytes at hand before use,
 * so a truncated buffer ends a walk early.
 */
#include "audio/AudioTags.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pyrelle {

namespace {

// Each byte is widened before its shift: p[3] << 24 on a promoted int could reach the sign bit.
uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Big-endian number of up to 4 bytes; 00 01 02 over 3 bytes gives 258.
uint32_t be(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | p[i];
    return v;
}

// ID3v2 sizes carry 7 bits per byte, so 00 00 02 01 means 2 * 128 + 1 = 257.
uint32_t syncsafe(const unsigned char* p) {
    return (uint32_t)(p[0] & 0x7F) << 21 | (uint32_t)(p[1] & 0x7F) << 14 | (uint32_t)(p[2] & 0x7F) << 7 |
           (uint32_t)(p[3] & 0x7F);
}

// Appends one code point in 1 to 4 bytes. U+00E9 takes the second branch: C0 | 3 = C3, then 80 |
// 29 = A9.
void putUTF8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += (char)c;
    } else if (c < 0x800) {
        out += (char)(0xC0 | c >> 6);
        out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += (char)(0xE0 | c >> 12);
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    } else {
        out += (char)(0xF0 | c >> 18);
        out += (char)(0x80 | ((c >> 12) & 0x3F));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    }
}

// Latin-1 bytes equal their code points, so each goes straight to putUTF8. A zero byte ends the
// text early, which suits zero-padded fixed fields.
std::string latin1ToUTF8(const unsigned char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && p[i] != 0; i++) putUTF8(out, p[i]);
    return out;
}

// UTF-16 up to its terminator; bigEndian unless a byte order mark says so.
std::string utf16ToUTF8(const unsigned char* p, size_t n, bool bigEndian) {
    std::string out;
    size_t i = 0;
    if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        bigEndian = p[0] == 0xFE;
        i = 2;
    }
    // Steps by whole 16-bit units; an odd last byte is ignored.
    for (; i + 1 < n; i += 2) {
        uint32_t u = bigEndian ? (uint32_t)p[i] << 8 | p[i + 1] : (uint32_t)p[i + 1] << 8 | p[i];
        if (u == 0) break;
        // A high surrogate joins the low one after it: D83D DE00 gives 10000 + (3D << 10) + 200 =
        // 1F600. Without a matching partner i stays put, so the next unit is decoded by itself.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
            uint32_t low = bigEndian ? (uint32_t)p[i + 2] << 8 | p[i + 3] : (uint32_t)p[i + 3] << 8 | p[i + 2];
            if (low >= 0xDC00 && low < 0xE000) {
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        putUTF8(out, u);
    }
    return out;
}

// An ID3v2 text in its encoding (0 Latin-1, 1 UTF-16 with BOM, 2 UTF-16BE,
// 3 UTF-8), up to its terminator. *used: the bytes it took with the
// terminator, so that a second string can follow (TXXX).
std::string id3Text(int encoding, const unsigned char* p, size_t n, size_t* used) {
    // The wide search moves two bytes at a time and needs both to be zero, since plain letters in
    // UTF-16 have one zero byte each.
    size_t end = 0;
    bool wide = encoding == 1 || encoding == 2;
    if (wide) {
        while (end + 1 < n && (p[end] != 0 || p[end + 1] != 0)) end += 2;
        // For 41 00 00 00 the text ends at 2 and 4 bytes are used. With no terminator everything
        // counts as used, so a following string is empty rather than out of bounds.
        if (used) *used = end + 2 <= n ? end + 2 : n;
        return utf16ToUTF8(p, end, encoding == 2);
    }
    while (end < n && p[end] != 0) end++;
    if (used) *used = end < n ? end + 1 : n;
    if (encoding == 3) return std::string((const char*)p, end);
    return latin1ToUTF8(p, end);
}

// strtod stops at the first character that is not part of the number, so "-6.50 dB" gives -6.5.
// Text without a number, NaN (v != v) and values beyond 100 either way are refused, and value is
// then left untouched.
bool parseGain(const char* text, double& value) {
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || v != v || v < -100 || v > 100) return false;
    value = v;
    return true;
}

}  // namespace

void AudioTags::setField(String& field, const char* utf8) {
    // The first value found wins: the tag in front over ID3v1 at the end,
    // the first of repeated Vorbis fields.
    if (field.length() > 0) return;
    const char* b = utf8;
    while (*b == ' ') b++;
    size_t n = strlen(b);
    while (n > 0 && b[n - 1] == ' ') n--;
    // A text of blanks alone leaves the field empty, so a later source can still fill it.
    if (n == 0) return;
    std::string v(b, n);
    field = v.c_str();
}

size_t AudioTags::id3v2Size(const unsigned char* p, size_t n) {
    // A version byte of FF never occurs in a real tag, and size bytes never have their top bit
    // set; either means these bytes only resemble one.
    if (n < 10 || memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF) return 0;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
    // The stored size leaves out the 10-byte header and the optional 10-byte footer: a stored 257
    // gives 267, or 277 with a footer. The result can exceed n when the tag is longer than the
    // buffer.
    return 10 + syncsafe(p + 6) + ((p[5] & 0x10) ? 10 : 0);
}

void AudioTags::readID3v2(const unsigned char* bytes, size_t size) {
    if (id3v2Size(bytes, size) == 0) return;
    int major = bytes[3];
    if (major < 2 || major > 4) return;
    size_t end = 10 + (size_t)syncsafe(bytes + 6);
    if (end > size) end = size;
    // A copy, because undoing the unsynchronisation below shrinks the data in place.
    std::vector<unsigned char> body(bytes + 10, bytes + end);
    // Tags of versions 2 and 3 may be unsynchronised as a whole: every FF 00
    // stands for FF.
    if ((bytes[5] & 0x80) && major < 4) {
        size_t w = 0;
        for (size_t r = 0; r < body.size(); r++) {
            body[w++] = body[r];
            if (body[r] == 0xFF && r + 1 < body.size() && body[r + 1] == 0) r++;
        }
        body.resize(w);
    }
    size_t at = 0;
    if ((bytes[5] & 0x40) && major >= 3 && body.size() >= 4) {
        // The version 3 size does not count its own 4 bytes, the version 4 size does. A value past
        // the body simply keeps the frame loop from starting.
        size_t ext = major == 3 ? 4 + (size_t)be(body.data(), 4) : (size_t)syncsafe(body.data());
        at = ext;
    }
    // Version 2 frames have a 3-letter id and a 3-byte size; later ones have 4 and 4 plus two flag
    // bytes.
    size_t idSize = major == 2 ? 3 : 4;
    size_t headerSize = major == 2 ? 6 : 10;
    while (at + headerSize <= body.size()) {
        const unsigned char* h = body.data() + at;
        if (h[0] == 0) break;  // padding
        size_t frameSize = major == 2 ? be(h + 3, 3) : major == 3 ? be(h + 4, 4) : syncsafe(h + 4);
        size_t dataAt = at + headerSize;
        // The loop condition keeps dataAt within the body, so the subtraction cannot wrap. A frame
        // that runs past the end stops the walk, as no further frame can be located.
        if (frameSize > body.size() - dataAt) break;
        std::string id((const char*)h, idSize);
        // Moved on before any of the checks below, so that each continue lands on the next frame.
        at = dataAt + frameSize;
        const unsigned char* d = body.data() + dataAt;
        size_t n = frameSize;
        // Declared outside the branch because d may point into it until the frame is done.
        std::vector<unsigned char> plain;
        if (major == 3 && (h[9] & 0xC0)) continue;  // compressed or encrypted
        if (major == 4) {
            if (h[9] & 0x0C) continue;  // compressed or encrypted
            if (h[9] & 0x01) {          // a data length comes first
                if (n < 4) continue;
                d += 4;
                n -= 4;
            }
            // Version 4 marks unsynchronisation per frame, so FF 00 is undone here and not on the
            // whole body.
            if (h[9] & 0x02) {
                for (size_t r = 0; r < n; r++) {
                    plain.push_back(d[r]);
                    if (d[r] == 0xFF && r + 1 < n && d[r + 1] == 0) r++;
                }
                d = plain.data();
                n = plain.size();
            }
        }
        // Text frames start with an encoding byte, so an empty one has nothing to read.
        if (n < 1 || id[0] != 'T') continue;
        int encoding = d[0];
        if (encoding > 3) continue;
        if (id == "TXXX" || id == "TXX") {
            size_t used = 0;
            std::string key = id3Text(encoding, d + 1, n - 1, &used);
            // used is at most n - 1, so the remaining length cannot go below zero.
            std::string value = id3Text(encoding, d + 1 + used, n - 1 - used, nullptr);
            double v;
            if (strcasecmp(key.c_str(), "REPLAYGAIN_TRACK_GAIN") == 0 && !hasTrackGain) {
                // A value that fails to parse leaves the flag false, and a later frame with the
                // same key gets its chance.
                hasTrackGain = parseGain(value.c_str(), trackGain);
            } else if (strcasecmp(key.c_str(), "REPLAYGAIN_ALBUM_GAIN") == 0 && !hasAlbumGain) {
                hasAlbumGain = parseGain(value.c_str(), albumGain);
            } else if (strcasecmp(key.c_str(), "REPLAYGAIN_TRACK_PEAK") == 0 && trackPeak == 0 &&
                       parseGain(value.c_str(), v) && v > 0) {
                trackPeak = v;
            }
            continue;
        }
        std::string text = id3Text(encoding, d + 1, n - 1, nullptr);
        // Each pair holds the 4-letter id and its version 2 form.
        if (id == "TIT2" || id == "TT2") setField(title, text.c_str());
        if (id == "TPE1" || id == "TP1") setField(performer, text.c_str());
        if (id == "TALB" || id == "TAL") setField(album, text.c_str());
        if (id == "TPE2" || id == "TP2") setField(albumPerformer, text.c_str());
    }
}

void AudioTags::readID3v1(const unsigned char* bytes, size_t size) {
    if (size < 128) return;
    // The tag fills exactly the last 128 bytes: the mark, then title, performer and album at 30
    // bytes each.
    const unsigned char* t = bytes + size - 128;
    if (memcmp(t, "TAG", 3) != 0) return;
    setField(title, latin1ToUTF8(t + 3, 30).c_str());
    setField(performer, latin1ToUTF8(t + 33, 30).c_str());
    setField(album, latin1ToUTF8(t + 63, 30).c_str());
}

void AudioTags::readVorbisComment(const unsigned char* bytes, size_t size) {
    if (size < 8) return;
    size_t vendor = le32(bytes);
    // The 8 bytes are the vendor length and the entry count; the check guarantees that both fit
    // around the vendor text.
    if (vendor > size - 8) return;
    size_t at = 4 + vendor;
    uint32_t count = le32(bytes + at);
    at += 4;
    // The count comes from the file and may be far too large, so the bytes left also end the loop.
    for (uint32_t i = 0; i < count && at + 4 <= size; i++) {
        size_t n = le32(bytes + at);
        at += 4;
        if (n > size - at) break;
        std::string entry((const char*)bytes + at, n);
        at += n;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = entry.substr(0, eq);
        // Points into entry, so it is valid for this round only. A value with "=" in it stays
        // whole, as the split is at the first one.
        const char* value = entry.c_str() + eq + 1;
        double v;
        if (strcasecmp(key.c_str(), "TITLE") == 0) {
            setField(title, value);
        } else if (strcasecmp(key.c_str(), "ARTIST") == 0) {
            setField(performer, value);
        } else if (strcasecmp(key.c_str(), "ALBUM") == 0) {
            setField(album, value);
        } else if (strcasecmp(key.c_str(), "ALBUMARTIST") == 0 || strcasecmp(key.c_str(), "ALBUM ARTIST") == 0) {
            setField(albumPerformer, value);
        } else if (strcasecmp(key.c_str(), "REPLAYGAIN_TRACK_GAIN") == 0 && !hasTrackGain) {
            hasTrackGain = parseGain(value, trackGain);
        } else if (strcasecmp(key.c_str(), "REPLAYGAIN_ALBUM_GAIN") == 0 && !hasAlbumGain) {
            hasAlbumGain = parseGain(value, albumGain);
        } else if (strcasecmp(key.c_str(), "REPLAYGAIN_TRACK_PEAK") == 0 && trackPeak == 0 && parseGain(value, v) &&
                   v > 0) {
            trackPeak = v;
        }
    }
}

void AudioTags::readOgg(const unsigned char* bytes, size_t size) {
    // The pages of the first stream, their segments joined into packets: the
    // second packet is the comment header.
    std::vector<unsigned char> packet;
    int packets = 0;
    bool haveSerial = false;
    uint32_t serial = 0;
    size_t at = 0;
    while (at + 27 <= size && packets < 2) {
        const unsigned char* page = bytes + at;
        if (memcmp(page, "OggS", 4) != 0 || page[4] != 0) return;
        size_t segments = page[26];
        // The segment table itself is cut off, so the page's size is unknown. What was gathered so
        // far is still used.
        if (at + 27 + segments > size) break;
        uint32_t pageSerial = le32(page + 14);
        size_t dataAt = at + 27 + segments;
        size_t pageData = 0;
        for (size_t i = 0; i < segments; i++) pageData += page[27 + i];
        at = dataAt + pageData;
        // The first page picks the stream; pages of others interleaved with it are stepped over,
        // at having been advanced already.
        if (haveSerial && pageSerial != serial) continue;
        haveSerial = true;
        serial = pageSerial;
        size_t d = dataAt;
        for (size_t i = 0; i < segments && packets < 2; i++) {
            size_t n = page[27 + i];
            // The page may run past the buffer; only the bytes present are taken.
            if (d + n > size) n = size - d;
            if (packets == 1) packet.insert(packet.end(), bytes + d, bytes + d + n);
            d += n;
            // A segment below 255 closes a packet: 600 bytes are stored as 255, 255, 90, and 510
            // bytes as 255, 255, 0. A packet ending on 255 goes on in the next page.
            if (page[27 + i] < 255) packets++;
        }
    }
    // Reached with a cut-off packet too; readVorbisComment then returns the entries that are
    // complete.
    if (packet.size() > 7 && memcmp(packet.data(), "\x03vorbis", 7) == 0) {
        readVorbisComment(packet.data() + 7, packet.size() - 7);
    }
}

void AudioTags::readFLAC(const unsigned char* bytes, size_t size) {
    size_t at = 0;
    while (at + 4 <= size) {
        const unsigned char* h = bytes + at;
        // One byte of type and last-block flag, then a 3-byte length.
        size_t n = be(h + 1, 3);
        at += 4;
        // A comment block that is cut off is still read as far as it goes, before the checks below
        // end the walk.
        size_t have = n < size - at ? n : size - at;
        if ((h[0] & 0x7F) == 4) readVorbisComment(bytes + at, have);
        if (h[0] & 0x80) break;  // the last block
        if (n > size - at) break;
        at += n;
    }
}

void AudioTags::read(const unsigned char* head, size_t headSize, const unsigned char* tail, size_t tailSize) {
    size_t skip = id3v2Size(head, headSize);
    if (skip > 0) readID3v2(head, headSize);
    // False when the tag fills or outgrows the head; the audio format then stays unknown and only
    // ID3v1 can add something.
    if (skip < headSize) {
        const unsigned char* p = head + skip;
        size_t n = headSize - skip;
        if (n >= 4 && memcmp(p, "fLaC", 4) == 0) {
            readFLAC(p + 4, n - 4);
        } else if (n >= 4 && memcmp(p, "OggS", 4) == 0) {
            readOgg(p, n);
        }
    }
    // Last, so that its fields of at most 30 characters fill only what is still empty.
    readID3v1(tail, tailSize);
}

bool AudioTags::readFile(const char* path) {
    FILE* f = fopen(path, "rbe");
    if (f == nullptr) return false;
    std::vector<unsigned char> head(HEAD_BYTES);
    size_t n = fread(head.data(), 1, head.size(), f);
    unsigned char tail[TAIL_BYTES];
    size_t t = 0;
    // The seek fails for a file shorter than 128 bytes; t stays 0 and readID3v1 finds nothing.
    if (fseeko(f, -(off_t)TAIL_BYTES, SEEK_END) == 0) t = fread(tail, 1, sizeof tail, f);
    fclose(f);
    read(head.data(), n, tail, t);
    return true;
}

String* cdTextLatin1(const char* text, int32_t max, bool latin1Input) {
    std::string out;
    const unsigned char* p = (const unsigned char*)text;
    while (*p != 0) {
        uint32_t c = *p++;
        if (!latin1Input && c >= 0x80) {
            // The lead byte tells how many bytes follow. A continuation byte in this place gives
            // -1 and counts as invalid.
            int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
            uint32_t value = more == 3 ? c & 0x07 : more == 2 ? c & 0x0F : c & 0x1F;
            bool valid = more > 0 && c < 0xF8;
            for (int i = 0; valid && i < more; i++) {
                // The terminating zero fails this test as well, so a sequence cut off at the end
                // never carries p past it. The offending byte is not consumed and starts the next
                // character.
                if ((*p & 0xC0) != 0x80) {
                    valid = false;
                    break;
                }
                // For C3 A9, 3 << 6 | 29 gives E9, which fits in Latin-1.
                value = value << 6 | (*p++ & 0x3F);
            }
            c = valid ? value : 0xFFFD;
        }
        // One "_" per character, not per byte: the three bytes of the euro sign become a single
        // "_".
        out += c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0xFF ? '_' : (char)c;
    }
    size_t begin = out.find_first_not_of(' ');
    if (begin == std::string::npos) return scratch.append("");
    out = out.substr(begin, out.find_last_not_of(' ') - begin + 1);
    // Each character is one byte by now, so the cut cannot split one.
    if ((int32_t)out.size() > max) out.resize((size_t)max);
    return scratch.append(out.c_str());
}

}  // namespace pyrelle
