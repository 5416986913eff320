/*
 * Checks how the text of a burns query and the lines of the sessions log become structs, and how
 * Metrics names and adds up its counters. Both parsers return false for input they refuse and fill
 * a struct passed by the caller. The tests share no state.
 */
#include "status/ApiPages.h"

#include <gtest/gtest.h>

#include "status/Metrics.h"

namespace pyrelle {
namespace {

// A query and the fields it must yield; the accepted cases also fix the defaults, offset 0 and
// limit 50.
struct QueryCase {
    const char* query;
    const char* user;
    // 0 without a filter and for "any", -1 for "failed".
    int result;
    const char* since;
    const char* until;
    int64_t offset, limit;
};

// Bounds become 14 digits. A date alone as until is widened to 235959, and 10:11 becomes 101159,
// so the last day or minute is included whole. %FC stays the single byte FC, and the empty part
// between two & signs is skipped.
TEST(ApiPages, ParsesBurnsQueries) {
    const QueryCase accepted[] = {
        {"", "", 0, "", "", 0, 50},
        {"user=M%FCller+x&result=failed", "M\xfcller x", -1, "", "", 0, 50},
        {"since=2026-01-02&until=2026-01-03", "", 0, "20260102000000", "20260103235959", 0, 50},
        {"since=2026-01-02T10:11&until=2026-01-03+10:11", "", 0, "20260102101100", "20260103101159", 0, 50},
        {"offset=7&limit=500&&result=any", "", 0, "", "", 7, 500},
    };
    for (const QueryCase& c : accepted) {
        ApiPages::BurnsQuery q;
        std::string error;
        ASSERT_TRUE(ApiPages::parseBurnsQuery(c.query, q, error)) << c.query << ": " << error;
        EXPECT_EQ(c.user, q.user) << c.query;
        EXPECT_EQ(c.result, q.result) << c.query;
        EXPECT_EQ(c.since, q.since) << c.query;
        EXPECT_EQ(c.until, q.until) << c.query;
        EXPECT_EQ(c.offset, q.offset) << c.query;
        EXPECT_EQ(c.limit, q.limit) << c.query;
    }
    // 500 is the highest limit accepted above, so 501 is the first one refused.
    const char* const refused[] = {"limit=0",   "limit=501",       "offset=-1",             "offset=1x",
                                   "result=OK", "since=2026-1-02", "until=2026-01-02T1:00", "user=%4",
                                   "user=%zz",  "colour=red"};
    for (const char* query : refused) {
        ApiPages::BurnsQuery q;
        std::string error;
        EXPECT_FALSE(ApiPages::parseBurnsQuery(query, q, error)) << query;
        EXPECT_FALSE(error.empty()) << query;
    }
}

// Blanks that pad the user column are skipped, while the result keeps its inner blanks and loses
// the newline.
TEST(ApiPages, ReadsSessionsLinesAsTheStatusPageDoes) {
    ApiPages::BurnRow row;
    ASSERT_TRUE(ApiPages::parseSessionsLine("20260101 08:00:00 alice                00:00:01 00:02:00 1048576 S "
                                            "Invalid_medium! and more\n",
                                            row));
    EXPECT_EQ("20260101", row.date);
    EXPECT_EQ("alice", row.user);
    EXPECT_EQ("00:02:00", row.writing);
    EXPECT_EQ(1048576, row.bytes);
    EXPECT_EQ("S", row.kind);
    EXPECT_EQ("Invalid_medium! and more", row.result);
    // Six fields are enough; the size must be a number.
    ASSERT_TRUE(ApiPages::parseSessionsLine("d t u w x 0", row));
    // The row still held the result of the line before, so parsing must also clear absent fields.
    EXPECT_EQ("", row.result);
    EXPECT_FALSE(ApiPages::parseSessionsLine("d t u w x 12k S OK", row));
    EXPECT_FALSE(ApiPages::parseSessionsLine("d t u w x", row));
}

// Kind S is named data and C copy, and an empty medium becomes unknown. The written bytes add up
// to 2048 + 1024 = 3072.
TEST(Metrics, NamesSeriesByKindMediumAndResultWithEscapedLabels) {
    Metrics m;
    m.burnFinished("S", "CD-R", true, 2048);
    m.burnFinished("S", "CD-R", true, 1024);
    m.burnFinished("C", "", false, 0);
    m.error("command", "a\"b\\c\nd");
    m.bytesUploaded(0);
    auto c = m.counters();
    EXPECT_EQ(2, c["pyrelle_burns_total{kind=\"data\",medium=\"CD-R\",result=\"ok\"}"]);
    EXPECT_EQ(1, c["pyrelle_burns_total{kind=\"copy\",medium=\"unknown\",result=\"failed\"}"]);
    EXPECT_EQ(3072, c["pyrelle_written_bytes_total"]);
    EXPECT_EQ(1, c["pyrelle_errors_total{kind=\"command\",detail=\"a\\\"b\\\\c\\nd\"}"]);
    // Adding zero bytes creates no series. count is used because looking it up with [] would
    // insert it.
    EXPECT_EQ(0u, c.count("pyrelle_uploaded_bytes_total"));
}

}  // namespace
}  // namespace pyrelle
