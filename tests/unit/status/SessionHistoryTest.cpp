/*
 * Checks the history of sessions, which is filled either row by row with addSessionRow or from the
 * sessions log at start. Both ways feed the same rows, but the totals are kept apart: Since for
 * added rows, Before for the log. view returns the rows and the totals together.
 */
#include "status/SessionHistory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "TestFiles.h"
#include "config/Config.h"

namespace pyrelle {
namespace {

// sessionHistory is a global object, so it is emptied on both sides of each test; row numbers then
// start at 1 again.
class SessionHistoryTest : public ::testing::Test {
protected:
    void SetUp() override { sessionHistory.clear(); }
    void TearDown() override { sessionHistory.clear(); }
};

// Only the first row counts: 2048 KB make 2 MB, and the larger failed one adds nothing.
TEST_F(SessionHistoryTest, RowsNewestFirstAndCounts) {
    sessionHistory.addSessionRow("20261221", " 01:02:03", "ann@10.0.0.1", 2048, "OK");
    sessionHistory.addSessionRow("20261221", " 01:05:00", "bob@10.0.0.2", 1025 * 1024, "write_error");
    HistoryView v = sessionHistory.view();
    ASSERT_EQ(v.newestFirst.size(), 2u);
    const HistoryRow& newest = v.newestFirst[0];
    EXPECT_EQ((std::vector<std::string>{newest.date, newest.time, newest.user, newest.result}),
              (std::vector<std::string>{"20261221", " 01:05:00", "bob@10.0.0.2", "write_error"}));
    EXPECT_EQ(newest.number, 2);
    EXPECT_EQ(newest.kBytes, 1025 * 1024);
    EXPECT_EQ(v.newestFirst[1].number, 1);
    EXPECT_EQ(v.sessionsSince, 1);  // a failed session is shown, not counted
    EXPECT_EQ(v.mBytesSince, 2);
    EXPECT_EQ(v.sessionsBefore, 0);
    EXPECT_EQ(sessionHistoryView().newestFirst.size(), 2u);
}

// Rows 12 to 3 remain, yet the count still says 12.
TEST_F(SessionHistoryTest, TheRingKeepsTheTenNewest) {
    for (int i = 1; i <= 12; i++) sessionHistory.addSessionRow("d", "t", "u", i, "OK");
    HistoryView v = sessionHistory.view();
    ASSERT_EQ(v.newestFirst.size(), 10u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(v.newestFirst[i].number, 12 - i);
    EXPECT_EQ(v.sessionsSince, 12);
}

// The log gives bytes, the rows KB: 1073741824 becomes 1024 * 1024. Of five lines two are
// malformed and skipped, and the failed one is shown but not counted.
TEST_F(SessionHistoryTest, SessionsLogIsReadAtStart) {
    std::string path = std::string(config.getActiveValue("logDir").cstr()) + "/sessions";
    writeText(path,
              "20261220 10:00:00 ann                  00:00:01 00:01:00 2097152 S OK\n"
              "20261220 11:00:00 bob                  00:00:01 00:01:00 1048576 I write_error\n"
              "20261220 12:00:00 carl                 00:00:01 00:01:00 notanumber S OK\n"
              "short line\n"
              "20261220 13:00:00 dora                 00:00:01 00:01:00 1073741824 C OK\n");
    sessionHistory.readSessionsLog();
    // Removed before the checks, so that the second read below finds no log.
    unlink(path.c_str());
    HistoryView v = sessionHistory.view();
    EXPECT_EQ(v.sessionsBefore, 2);
    EXPECT_EQ(v.mBytesBefore, 2 + 1024);
    EXPECT_EQ(v.sessionsSince, 0);
    EXPECT_EQ(v.mBytesSince, 0);
    ASSERT_EQ(v.newestFirst.size(), 3u);
    EXPECT_EQ(v.newestFirst[0].user, "dora");
    EXPECT_EQ(v.newestFirst[0].kBytes, 1024 * 1024);
    EXPECT_EQ(v.newestFirst[1].result, "write_error");
    EXPECT_EQ(v.newestFirst[2].date, "20261220");
    EXPECT_EQ(v.newestFirst[2].time, "10:00:00");
    // A missing log gives no rows.
    sessionHistory.clear();
    sessionHistory.readSessionsLog();
    EXPECT_EQ(sessionHistory.rowNumber(), 0);
}

}  // namespace
}  // namespace pyrelle
