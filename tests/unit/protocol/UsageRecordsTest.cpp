/*
 * Checks what recordSession() leaves behind: a line in the sessions log, a line in the CDinfos log
 * and a row in the global sessionHistory. The tests set the fields of a Server made by TestWire,
 * record it and read the results back. The logs keep growing from record to record, so the tests
 * look at the last line or at the text added since. The history is shared by the process, so it is
 * cleared before each use.
 */
#include "protocol/UsageRecords.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>

#include "TestFiles.h"
#include "TestWire.h"
#include "status/SessionHistory.h"

namespace pyrelle {
namespace {

std::string logFile(const char* name) { return std::string(config.getActiveValue("logDir").cstr()) + "/" + name; }

// Works with or without a final newline. For "a\nb\n" end is 3, the search backwards from index 2
// finds the newline at 1, and the result is "b". Text with no earlier newline is returned whole.
std::string lastLine(const std::string& text) {
    size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST(UsageRecords, SessionLineFieldsCdinfosAndHistoryRow) {
    TestWire wire;
    Server& c = *wire.server;
    c.user = "alice";
    c.clientUserName = "al";
    c.peerName = "10.1.2.3";
    c.sessionTime = time(nullptr) - 100;
    // The 65 seconds between these two times become the 00:01:05 of the line, and the write begun
    // 3 seconds ago its 00:00:03.
    c.queueTime = c.sessionTime + 65;
    c.writeStartTime = time(nullptr) - 3;
    c.disc.blocksTotal = 359849;
    c.disc.blocksCurrent = 359849;
    // Written is the total less the remainder: 359849 - 359337 = 512 blocks of 2048 bytes, so
    // 1048576 bytes in the sessions line and 1024 kB in the history.
    c.disc.blocksRemaining = 359337;
    c.disc.erasable = 1;
    c.disc.manufacturerIndex = 22;
    c.disc.speed = 4;
    sessionHistory.clear();
    UsageRecords::recordSession(c, "S", "Invalid medium!");
    std::string line = lastLine(readText(logFile("sessions")));
    char start[32];
    timeStampText(c.startTime, start, sizeof start);
    // The time stamp takes 17 characters and a space follows, so the other fields begin at 18.
    EXPECT_EQ(line.substr(0, 18), std::string(start) + " ");
    EXPECT_EQ(line.substr(18), "alice                00:01:05 00:00:03 1048576 S Invalid_medium!");
    EXPECT_EQ(lastLine(readText(logFile("CDinfos"))),
              "22     -1   -1        unknown RW 359849 359849 359337  4 Invalid_medium!");
    HistoryView v = sessionHistory.view();
    ASSERT_EQ(v.newestFirst.size(), 1u);
    // The history names the client's own user and host, where the log line has the login "alice".
    // It also keeps the space in the result, which the logs turn into an underscore to hold it in
    // one field.
    EXPECT_EQ(v.newestFirst[0].user, "al@10.1.2.3");
    EXPECT_EQ(v.newestFirst[0].kBytes, 1024);
    EXPECT_EQ(v.newestFirst[0].result, "Invalid medium!");
    EXPECT_EQ(v.newestFirst[0].date.size(), 8u);
    EXPECT_EQ(v.newestFirst[0].time.substr(0, 1), " ");

    // Nothing written: the size field is 0.
    c.disc.blocksRemaining = 359849;
    UsageRecords::recordSession(c, "C", "OK");
    line = lastLine(readText(logFile("sessions")));
    EXPECT_EQ(line.substr(line.size() - 7), " 0 C OK");
    sessionHistory.clear();
}

// The erasable flag matters for a medium reported as CD-R, where 1 gives RW. For the other media
// here the name decides: BD-R stays R even with the flag set.
TEST(UsageRecords, CdinfosRewritableFieldFollowsTheMediumReported) {
    struct Case {
        const char* medium;
        int erasable;  // what an ATIP read left
        const char* field;
    } cases[] = {
        {"CD-R", 1, "RW"},  // a CD-RW seen through its ATIP only
        {"CD-R", 0, "R"},     {"CD-RW", 0, "RW"},  {"DVD+RW", 0, "RW"}, {"DVD-RW", 0, "RW"},
        {"BD-RE", 0, "RW"},   {"BD-R", 1, "R"},    {"DVD+R-DL", 1, "R"}, {"DVD-R-DL", 0, "R"},
        {"DVD+R", 0, "R"},
    };
    TestWire wire;
    Server& c = *wire.server;
    c.user = "bob";
    sessionHistory.clear();
    for (const Case& k : cases) {
        c.disc.mediumType = k.medium;
        c.disc.erasable = k.erasable;
        UsageRecords::recordSession(c, "S", "OK");
        std::string line = lastLine(readText(logFile("CDinfos")));
        // The fifth field, after the manufacturer index, two numbers and "unknown".
        char field[8] = "";
        // Skipped fields are not counted, so one conversion means success. The width of 7 leaves
        // room for the terminator.
        ASSERT_EQ(sscanf(line.c_str(), "%*d %*d %*d %*s %7s", field), 1) << line;
        EXPECT_STREQ(field, k.field) << k.medium << " erasable " << k.erasable;
    }
    sessionHistory.clear();
}

TEST(UsageRecords, ControlCharactersCannotSplitARecord) {
    TestWire wire;
    Server& c = *wire.server;
    c.user = "mal\nlory";
    c.clientUserName = "x\r\ny";
    std::string before = readText(logFile("sessions"));
    sessionHistory.clear();
    UsageRecords::recordSession(c, "S", "bad\nforged line\t1");
    // Cutting off the earlier length leaves just the new record, in which a newline from the input
    // would show as a second line.
    std::string added = readText(logFile("sessions")).substr(before.size());
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_NE(added.find("mal_lory"), std::string::npos);
    EXPECT_NE(added.find(" S bad_forged_line_1\n"), std::string::npos) << added;
    HistoryView v = sessionHistory.view();
    ASSERT_EQ(v.newestFirst.size(), 1u);
    // Carriage return and newline are replaced one for one, hence two underscores.
    EXPECT_EQ(v.newestFirst[0].user.substr(0, 5), "x__y@");
    EXPECT_EQ(v.newestFirst[0].result, "bad_forged line_1");
    sessionHistory.clear();
}

TEST(UsageRecords, UnwritableLogDirWritesNothing) {
    TestWire wire;
    ItemOverride dir("logDir", "/nonexistent/logdir");
    sessionHistory.clear();
    UsageRecords::recordSession(*wire.server, "S", "OK");
    // Without a log to write to, the history gets no row either.
    EXPECT_EQ(sessionHistory.rowNumber(), 0);
}

}  // namespace
}  // namespace pyrelle
