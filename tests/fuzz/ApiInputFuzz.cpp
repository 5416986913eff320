// What the API takes from outside: a burns query from any client, lines of
// the sessions log (user names and error texts from clients and tools), and
// the quoting of those texts into JSON. A query that parses stays within its
// limits; a quoted text is valid UTF-8 without a raw control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "InputLines.h"
#include "base/JsonWriter.h"
#include "status/ApiPages.h"

namespace {

void checkQuoted(const std::string& q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
    for (size_t i = 1; i + 1 < q.size();) {
        unsigned char c = (unsigned char)q[i];
        if (c < 0x20 || c == 0x7F) std::abort();
        if (c == '\\') {
            i += q[i + 1] == 'u' ? 6 : 2;
            continue;
        }
        if (c == '"') std::abort();
        size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || i + n > q.size() - 1) std::abort();
        for (size_t k = 1; k < n; k++)
            if (((unsigned char)q[i + k] & 0xC0) != 0x80) std::abort();
        i += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text((const char*)data, size);
    pyrelle::ApiPages::BurnsQuery q;
    std::string error;
    if (pyrelle::ApiPages::parseBurnsQuery(text, q, error)) {
        if (q.limit < 1 || q.limit > pyrelle::ApiPages::MAX_LIMIT || q.offset < 0) std::abort();
        for (const std::string* moment : {&q.since, &q.until})
            if (!moment->empty() && moment->size() != 14) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    checkQuoted(pyrelle::JsonWriter::quote(text.data(), text.size()));
    forEachLine(data, size, [&](const std::string& line) {
        pyrelle::ApiPages::BurnRow row;
        if (pyrelle::ApiPages::parseSessionsLine(line.c_str(), row)) checkQuoted(pyrelle::JsonWriter::quote(row.result.data(), row.result.size()));
    });
    return 0;
}
