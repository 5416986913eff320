#include "base/JsonWriter.h"

#include <gtest/gtest.h>

#include <string>

namespace pyrelle {
namespace {

struct QuoteCase {
    std::string bytes;
    const char* json;
};

TEST(JsonWriter, QuotesEveryByteIntoValidJson) {
    const QuoteCase cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x92\xbf", "\"M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x92\xbf\""},
        // Latin-1 as a Windows client sends it: not UTF-8.
        {"M\xfcller", "\"M\\ufffdller\""},
        // A lone continuation byte, a sequence cut short at the end.
        {"\x80x\xc3", "\"\\ufffdx\\ufffd\""},
        // Overlong forms of "/" and of NUL, a surrogate, beyond U+10FFFF.
        {"\xc0\xaf\xe0\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        // A broken sequence does not swallow the valid byte after it.
        {"\xe2\x82\"", "\"\\ufffd\\ufffd\\\"\""},
    };
    for (const QuoteCase& c : cases) {
        EXPECT_EQ(c.json, JsonWriter::quote(c.bytes.data(), c.bytes.size())) << c.bytes;
    }
}

TEST(JsonWriter, PutsCommasAndNestsContainers) {
    JsonWriter w;
    w.beginObject();
    w.key("n").value((int64_t)-9007199254740993LL);
    w.key("list").beginArray().value(true).null().beginObject().endObject().beginArray().endArray().value("x").endArray();
    w.key("empty").beginObject().endObject();
    w.key("k\"ey").value(false);
    w.endObject();
    EXPECT_EQ("{\"n\":-9007199254740993,\"list\":[true,null,{},[],\"x\"],\"empty\":{},\"k\\\"ey\":false}", w.text());
}

}  // namespace
}  // namespace pyrelle
