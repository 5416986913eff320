/*
 * Converts argument words between their escaped form and plain bytes. Both decoders move a read
 * and a write pointer over the same buffer, which works because an escape gives fewer bytes than
 * it takes up. The encoder goes the other way into a new string, taking a UTF-8 sequence it
 * recognises as one character and any other byte by itself. No state is kept between calls.
 */
#include "protocol/ArgumentCodec.h"

#include <cstdio>

namespace pyrelle {

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value of n hexadecimal digits at s, or -1 when one of them is not a digit
// (the terminating NUL is not a digit, so a short word never reads past it).
static int hexDigits(const char* s, int n) {
    int value = 0;
    for (int i = 0; i < n; i++) {
        int d = hexValue(s[i]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

// Returns the position after the bytes written: at most two for a "%XX" code and three for
// "%uXXXX". With useUTF8, E9 becomes C3 A9.
static char* putCode(char* out, int code, bool useUTF8) {
    if (code == 0) {
        *out++ = '_';
    } else if (code < 128) {
        *out++ = (char)code;
    } else if (useUTF8) {
        if (code < 2048) {
            *out++ = (char)(0xC0 | (code >> 6));
            *out++ = (char)(0x80 | (code & 0x3F));
        } else {
            *out++ = (char)(0xE0 | (code >> 12));
            *out++ = (char)(0x80 | ((code >> 6) & 0x3F));
            *out++ = (char)(0x80 | (code & 0x3F));
        }
    } else if (code < 256) {
        *out++ = (char)code;
    } else {
        *out++ = '_';
    }
    return out;
}

void decodePercent(char* word, bool useUTF8) {
    const char* in = word;
    char* out = word;
    while (*in != '\0') {
        if (*in != '%') {
            *out++ = *in++;
            continue;
        }
        const char* digits = in + 1;
        int n = 2;
        if (*digits == 'u') {
            digits++;
            n = 4;
        }
        if (*digits == '\0') break;  // a lone "%" or "%u" ends the word
        int code = hexDigits(digits, n);
        // The character dropped here is not the NUL, which was ruled out above, so in stays inside
        // the word: "%4G" gives "_G".
        if (code < 0) {
            *out++ = '_';
            in = digits + 1;  // go on after the first character behind the escape
            continue;
        }
        out = putCode(out, code, useUTF8);
        in = digits + n;
    }
    *out = '\0';
}

void decodeBackslash(char* word) {
    const char* in = word;
    char* out = word;
    while (*in != '\0') {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        in++;
        // Going on would step in past the terminating NUL.
        if (*in == '\0') break;  // a backslash at the end ends the word
        *out++ = *in == '_' ? ' ' : *in;
        in++;
    }
    *out = '\0';
}

std::string encodeNameText(const char* text) {
    const unsigned char* s = (const unsigned char*)text;
    std::string result;
    char escape[8];
    while (*s != '\0') {
        unsigned c = s[0];
        int length = 1;
        // Lead bytes C0 and C1 are overlong forms and fail here. A NUL in s[1] fails the
        // continuation test, so a sequence cut short is not read past the end.
        if ((c & 0xE0) == 0xC0 && (c & 0x1E) != 0 && (s[1] & 0xC0) == 0x80) {
            c = ((c & 0x1F) << 6) | (s[1] & 0x3F);
            length = 2;
        } else if ((c & 0xF0) == 0xE0 && (c & 0x0F) != 0 && (s[1] & 0xC0) == 0x80 &&
                   (s[1] & 0x20) != 0 && (s[2] & 0xC0) == 0x80) {
            c = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
            length = 3;
        }
        if (c < 33 || c > 126 || c == '%') {
            // C3 A9 gives "%E9", C4 80 gives "%u0100". Codes have at most 16 bits, so the text
            // fits escape.
            if (c > 255) {
                snprintf(escape, sizeof escape, "%%u%04X", c);
            } else {
                snprintf(escape, sizeof escape, "%%%02X", c);
            }
            result += escape;
        } else {
            result += (char)c;
        }
        s += length;
    }
    return result;
}

}  // namespace pyrelle
