#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/ArgumentCodec.h"

namespace pyrelle {
namespace {

struct DecodeCase {
    const char* word;
    bool useUTF8;
    const char* expected;
};

std::string percent(const char* word, bool utf8) {
    char buffer[1024];
    snprintf(buffer, sizeof buffer, "%s", word);
    decodePercent(buffer, utf8);
    return buffer;
}

std::string backslash(const char* word) {
    char buffer[1024];
    snprintf(buffer, sizeof buffer, "%s", word);
    decodeBackslash(buffer);
    return buffer;
}

TEST(DecodePercent, Table) {
    static const DecodeCase cases[] = {
        {"My%20File%u00E9", true, "My File\xC3\xA9"},
        {"My%20File%u00E9", false, "My File\xE9"},
        {"%e9", false, "\xE9"},                       // lower-case digits
        {"%00x", true, "_x"},                          // code 0
        {"%u0000", true, "_"},
        {"a%u20AC", true, "a\xE2\x82\xAC"},            // three-byte UTF-8
        {"a%u20AC", false, "a_"},                      // above 255 without UTF-8
        {"%u07FF", true, "\xDF\xBF"},                  // last two-byte code
        {"%u0800", true, "\xE0\xA0\x80"},              // first three-byte code
        {"%7F%41", false, "\x7F" "A"},
        {"%zz1", true, "_z1"},                         // bad digits: go on after the first one
        {"%4g", true, "_g"},
        {"%uZZZZ", true, "_ZZZ"},
        {"%u12", true, "_2"},                          // too few digits
        {"abc%", true, "abc"},                         // "%" at the end ends the word
        {"abc%u", true, "abc"},
        {"a%4", true, "a_"},
        {"100%25", true, "100%"},
        {"%2525", true, "%25"},                        // one level per call
        {"plain\\_word", true, "plain\\_word"},         // backslashes are kept
        {"", true, ""},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(percent(c.word, c.useUTF8), c.expected) << c.word << " utf8=" << c.useUTF8;
    }
}

TEST(DecodeBackslash, Table) {
    static const struct {
        const char* word;
        const char* expected;
    } cases[] = {
        {"My\\_File", "My File"},
        {"a\\\\b", "a\\b"},
        {"\\x\\y", "xy"},
        {"end\\", "end"},
        {"100%20", "100%20"},  // percent escapes mean nothing here
        {"\\_\\_", "  "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(backslash(c.word), c.expected) << c.word;
}

TEST(EncodeName, Table) {
    static const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"My File", "My%20File"},
        {"100%", "100%25"},
        {"a\tb\n", "a%09b%0A"},
        {"~!", "~!"},
        {"\x7F", "%7F"},
        {"caf\xC3\xA9", "caf%E9"},              // two-byte UTF-8 read as one character
        {"\xE2\xA2\xAC", "%u28AC"},            // three-byte sequence above 255
        {"\xE2\x82\xAC", "%E2%82%AC"},         // second byte without its 0x20 bit: bytes
        {"\xE9t\xE9", "%E9t%E9"},              // Latin-1 bytes stand for themselves
        {"\xC1\x81", "%C1%81"},                // overlong lead (no bit of 0x1E): bytes
        {"\xE0\xA0\x80", "%E0%A0%80"},         // lead with low bits zero: bytes
        {"\xC3", "%C3"},                       // lone lead byte at the end
    };
    for (const auto& c : cases) EXPECT_EQ(encodeNameText(c.text), c.expected) << c.text;
}

TEST(EncodeName, ReadsBackThroughThePercentForm) {
    const char* names[] = {"My File 100%.mp3", "caf\xC3\xA9 \xE2\xA2\xAC", "tab\there"};
    for (const char* name : names) {
        std::string encoded = encodeNameText(name);
        EXPECT_EQ(encoded.find(' '), std::string::npos);
        EXPECT_EQ(percent(encoded.c_str(), true), name);
    }
}

}  // namespace
}  // namespace pyrelle
