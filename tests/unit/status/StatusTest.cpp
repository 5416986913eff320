// The status tables: history rows, sizes, writer states and escaping.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "queues/WriterStatus.h"
#include "status/Status.h"

namespace pyrelle {
namespace {

// The table methods return a heap String that the caller owns; this copies the text and frees it,
// so that a test can use them in one expression.
std::string taken(String* s) {
    std::string t = s->cstr();
    delete s;
    return t;
}

// Fixed figures for the tables. The rows are added from 3 down to 1 because the view is expected
// newest first. The totals are set on their own and do not follow from the rows: 5 + 3 = 8
// sessions and 2048 + 1100 = 3148 MB in all.
HistoryView threeRows() {
    HistoryView v;
    for (int n = 3; n >= 1; n--) {
        HistoryRow r;
        r.number = n;
        r.date = "2024-01-0" + std::to_string(n);
        r.time = "12:00:00";
        r.user = "u" + std::to_string(n);
        r.kBytes = 1024;
        r.result = "OK";
        v.newestFirst.push_back(r);
    }
    v.sessionsBefore = 5;
    v.sessionsSince = 3;
    v.mBytesBefore = 2048;
    v.mBytesSince = 1100;
    return v;
}

// Sizes are given in KB and stay so up to 1024; above that they are divided without rounding up,
// so 1025 gives 1 MB. timeLeft takes the end first and then the present time, and an end already
// past gives zero instead of a negative time.
TEST(Status, SizeAndTimeLeft) {
    EXPECT_EQ(Status::sizeText(0), "0 KB");
    EXPECT_EQ(Status::sizeText(1024), "1024 KB");
    EXPECT_EQ(Status::sizeText(1025), "1 MB");
    EXPECT_EQ(Status::sizeText(5 * 1024 * 1024), "5120 MB");
    EXPECT_EQ(Status::timeLeft(1090, 1000), "00:01:30");
    EXPECT_EQ(Status::timeLeft(1000, 1090), "00:00:00");
    EXPECT_EQ(Status::timeLeft(1000 + 3 * 3600 + 61, 1000), "03:01:01");
}

// Values are rounded to the nearest unit, and the cases sit on both sides of each change: 89 s is
// 1.48 min and gives 1, 90 s is 1.5 and gives 2. Minutes are used from 60 s and hours from 90 min,
// so 89 min 59 s still reads 90 min while 90 min reads 2 h.
TEST(Status, PredictedStarts) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "<i18n>now</i18n>"},
        {0.4, "<i18n>now</i18n>"},
        {0.6, "<i18n>in about</i18n> 1 s"},
        {59.4, "<i18n>in about</i18n> 59 s"},
        {60, "<i18n>in about</i18n> 1 min"},
        {89, "<i18n>in about</i18n> 1 min"},
        {90, "<i18n>in about</i18n> 2 min"},
        {4 * 60 + 10, "<i18n>in about</i18n> 4 min"},
        {89 * 60 + 59, "<i18n>in about</i18n> 90 min"},
        {90 * 60, "<i18n>in about</i18n> 2 h"},
        {5 * 3600 + 1799, "<i18n>in about</i18n> 5 h"},
    };
    for (const auto& c : cases) EXPECT_EQ(Status::startText(c.seconds), c.text) << c.seconds;
}

// From 1024 MB on the amount is shown in GB with one decimal, so 3148 / 1024 = 3.07 reads 3.1. A
// percentage above 100 is cut for the bar but kept in the text beside it.
TEST(Status, DatesAmountsAndProgressAsThePagesShowThem) {
    EXPECT_EQ(Status::dateText("20261221"), "2026-12-21");
    // Only eight digits are taken for a date; seven digits, a letter at the end, dashes already
    // present or an empty text come back unchanged.
    for (const char* kept : {"2024-02-03", "2026122", "2026122x", ""}) EXPECT_EQ(Status::dateText(kept), kept);
    EXPECT_EQ(Status::writtenText(0), "0 <i18n>MB</i18n>");
    EXPECT_EQ(Status::writtenText(41), "41 <i18n>MB</i18n>");
    EXPECT_EQ(Status::writtenText(1023), "1023 <i18n>MB</i18n>");
    EXPECT_EQ(Status::writtenText(1024), "1.0 <i18n>GB</i18n>");
    EXPECT_EQ(Status::writtenText(3148), "3.1 <i18n>GB</i18n>");
    EXPECT_EQ(Status::progressText(42), "<progress max=\"100\" value=\"42\"></progress>&nbsp;42%");
    EXPECT_EQ(Status::progressText(130), "<progress max=\"100\" value=\"100\"></progress>&nbsp;130%");
}

// User and result come from clients and go into HTML, so the row must contain them only in escaped
// form.
TEST(Status, SessionRowEscapesClientTexts) {
    HistoryRow r;
    r.number = 7;
    r.date = "2024-02-03";
    r.time = "10:11:12";
    r.user = "<script>alert(1)</script>";
    r.kBytes = 2048;
    r.result = "ERR \"x\" & <b>";
    std::string row = Status::sessionRow(r, true);
    EXPECT_EQ(row.find("<script>"), std::string::npos) << row;
    EXPECT_NE(row.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << row;
    EXPECT_NE(row.find("ERR &quot;x&quot; &amp; &lt;b&gt;"), std::string::npos) << row;
    EXPECT_NE(row.find(">2 MB</td>"), std::string::npos) << row;
    // With false the name is replaced by a translatable word, and no part of it may remain in the
    // row, not even escaped.
    std::string hidden = Status::sessionRow(r, false);
    EXPECT_NE(hidden.find("<i18n>anonymous</i18n>"), std::string::npos);
    EXPECT_EQ(hidden.find("script"), std::string::npos);
}

TEST(Status, SessionsNewestFirstAndStatistics) {
    // Status gets its history through this function, so replacing it gives both tables the fixed
    // figures.
    historyView = threeRows;
    std::string table = taken(status.sessionsTable());
    size_t r3 = table.find(">3</td>"), r2 = table.find(">2</td>"), r1 = table.find(">1</td>");
    // Checking r1 alone is enough: npos is the largest value, so the two comparisons below fail if
    // r2 or r3 was not found.
    ASSERT_NE(r1, std::string::npos) << table;
    EXPECT_LT(r3, r2);
    EXPECT_LT(r2, r1);
    std::string stats = taken(status.statisticsTable());
    // 3 since start, 8 in all; 1100 MB since start, 3148 MB in all.
    EXPECT_NE(stats.find("Sessions</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">3</td>"
                         "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">8</td>"),
              std::string::npos)
        << stats;
    // 1100 / 1024 = 1.07 and 3148 / 1024 = 3.07, each shown with one decimal.
    EXPECT_NE(stats.find(">1.1 <i18n>GB</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">3.1 <i18n>GB</i18n></td>"),
              std::string::npos)
        << stats;
}

// Figures that cannot be obtained are shown as a question mark, not as 0, which would look like a
// real count.
TEST(Status, StoreAndProjectsWithoutStore) {
    std::string store = taken(status.storeTable());
    EXPECT_NE(store.find(">? <i18n>projects</i18n>"), std::string::npos) << store;
    EXPECT_NE(store.find(">? <i18n>MB</i18n></td>"), std::string::npos) << store;
    std::string connects = taken(status.connectsTable());
    EXPECT_NE(connects.find(">?</td>"), std::string::npos) << connects;
}

TEST(Status, WriterStates) {
    // The count is set first, so that devices 0 and 1 exist before they are filled in.
    deviceTable.setDeviceCount(2);
    deviceTable.getDevice(0).name = "DRIVE <A>";
    deviceTable.getDevice(0).media = "CD-R";
    deviceTable.getDevice(1).name = "DRIVE B";
    deviceTable.getDevice(1).media = "DVD+R";
    writerStatus[0].state = WriterStatusEntry::WRITING;
    writerStatus[0].percent = 42;
    writerStatus[1].state = WriterStatusEntry::RESERVED;
    writerStatus[1].setHolder(DriveHolder{"joe <x>", "Linux", "burnSession"});
    // Set relative to the present time, since the table shows the time left and not the end.
    writerStatus[1].reservedUntil = (int32_t)time(nullptr) + 90;
    std::string table = taken(status.writersTable());
    EXPECT_NE(table.find("DRIVE &lt;A&gt;"), std::string::npos) << table;
    bool showUsers = config.getActiveBoolean("showUsers");
    // Compares the setting with whether the holder was found, so the check holds with showUsers on
    // or off: the name must appear in the one case and be absent in the other.
    EXPECT_EQ(showUsers, table.find("<i18n>reserved</i18n> <i18n>by</i18n> joe &lt;x&gt;@Linux</td>") != std::string::npos)
        << table;
    EXPECT_NE(table.find("<i18n>writing</i18n> (cdrecord)</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">"
                         "<progress max=\"100\" value=\"42\"></progress>&nbsp;42%</td>"),
              std::string::npos)
        << table;
    // 90 s ahead shows 00:01:30 or, a second later, 00:01:29.
    EXPECT_TRUE(table.find("00:01:30") != std::string::npos || table.find("00:01:29") != std::string::npos) << table;
    // Device table and writer states are global, so they are put back for later tests. The checks
    // above do not end the test, so this is reached even when one fails.
    writerStatus[0].state = WriterStatusEntry::FREE;
    writerStatus[1].state = WriterStatusEntry::FREE;
    deviceTable.setDeviceCount(0);
}

// An empty version keeps a tool out of the list, as for sox here. The version texts are escaped
// like those of clients.
TEST(Status, AboutListsOnlyToolsWithAVersion) {
    config.cdrecordVersion = "Cdrecord-Dummy 2.01";
    config.soxVersion = "";
    config.mkisofsVersion = "mkisofs <1>";
    std::string about = taken(status.aboutText());
    // The page must begin with these 21 characters, with nothing in front of them.
    EXPECT_EQ(about.compare(0, 21, "<!DOCTYPE HTML PUBLIC"), 0);
    EXPECT_NE(about.find("<title>Pyrelle - <i18n>About</i18n></title>"), std::string::npos);
    EXPECT_NE(about.find(">Cdrecord-Dummy 2.01</a>"), std::string::npos) << about;
    EXPECT_NE(about.find("/simulation.html"), std::string::npos);
    EXPECT_NE(about.find("mkisofs &lt;1&gt;"), std::string::npos);
    EXPECT_EQ(about.find(">sox</a>"), std::string::npos);
}

}  // namespace
}  // namespace pyrelle
