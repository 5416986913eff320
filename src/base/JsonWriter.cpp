/*
 * Builds JSON by appending to one string as the calls arrive. Keys, values and opening brackets
 * first pass through separate(), which decides from the stack of open containers and the afterKey
 * flag whether a comma is due. The caller keeps the order: a key before each member's value, and
 * one end call for each begin.
 */
#include "base/JsonWriter.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace pyrelle {

namespace {

// Length of the valid UTF-8 sequence at p (at most `left` bytes), 0 when
// the bytes there are not one.
size_t utf8Length(const unsigned char* p, size_t left) {
    unsigned char c = p[0];
    size_t n;
    uint32_t code;
    // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 only codes past
    // 0x10FFFF, so they are refused here.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop reads on, so a sequence cut off by the end of the text is never read
    // past it.
    if (left < n) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
        code = (code << 6) | (p[i] & 0x3F);
    }
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF))) return 0;  // overlong, too large
    if (code >= 0xD800 && code <= 0xDFFF) return 0;                                              // surrogate
    return n;
}

}  // namespace

std::string JsonWriter::quote(const char* bytes, size_t length) {
    std::string q;
    q.reserve(length + 2);
    q += '"';
    const unsigned char* p = (const unsigned char*)bytes;
    for (size_t i = 0; i < length;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': q += "\\\""; break;
                case '\\': q += "\\\\"; break;
                case '\b': q += "\\b"; break;
                case '\f': q += "\\f"; break;
                case '\n': q += "\\n"; break;
                case '\r': q += "\\r"; break;
                case '\t': q += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        char escaped[8];
                        snprintf(escaped, sizeof escaped, "\\u%04x", c);
                        q += escaped;
                    } else {
                        q += (char)c;
                    }
            }
            i++;
            continue;
        }
        size_t n = utf8Length(p + i, length - i);
        if (n == 0) {
            q += "\\ufffd";
            i++;
        } else {
            q.append((const char*)p + i, n);
            i += n;
        }
    }
    q += '"';
    return q;
}

// A value right after its key takes no comma. Otherwise one is written unless this is the
// container's first member; at the top level the stack is empty and nothing is added.
void JsonWriter::separate() {
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (!filled.empty()) {
        if (filled.back()) out += ',';
        filled.back() = true;
    }
}

JsonWriter& JsonWriter::beginObject() {
    separate();
    out += '{';
    filled.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    out += '}';
    // The enclosing container was marked as filled when this one was opened, so its next member
    // gets a comma.
    if (!filled.empty()) filled.pop_back();
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    out += '[';
    filled.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out += ']';
    if (!filled.empty()) filled.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(const char* name) {
    separate();
    out += quote(name, strlen(name));
    out += ':';
    afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::string(const char* bytes, size_t length) {
    separate();
    out += quote(bytes, length);
    return *this;
}

JsonWriter& JsonWriter::value(const char* text) {
    if (text == nullptr) return null();
    return string(text, strlen(text));
}

JsonWriter& JsonWriter::value(int64_t number) {
    separate();
    char digits[32];
    snprintf(digits, sizeof digits, "%" PRId64, number);
    out += digits;
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    separate();
    out += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out += "null";
    return *this;
}

}  // namespace pyrelle
