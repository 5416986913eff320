/*
 * Drives the shared log object and checks the text that LogCapture reads back from the log file. A
 * test makes a capture at some level, optionally with a debug string of trace categories, writes
 * lines and compares them whole, without their headers, or split up by parse. The log, the capture
 * directory behind captureDir(), the directory source and the buffer report threshold are shared
 * by the whole process, so tests that change the directory put it back. The last tests run log
 * calls on several threads at once and look for torn lines, lost lines and a log that waits on
 * itself.
 */
#include "log/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "base/Exception.h"

namespace pyrelle {
namespace {

using testing::body;
using testing::captureDir;
using testing::captureDirSource;
using testing::LogCapture;
using testing::splitLines;

using Lines = std::vector<std::string>;

// The length is checked first, so a line that is too short gives false and no character past its
// end is read.
bool digits(const std::string& s, size_t from, size_t n) {
    if (s.size() < from + n) return false;
    for (size_t i = from; i < from + n; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Splits "hhmmss Tttttt Ln text" into its parts; false when the line has
// another shape.
struct Parsed {
    // parse fills the fields only after its shape checks, so these stay -1 when the line has
    // another shape.
    int hour = -1, minute = -1, second = -1;
    std::string thread, level, text;
};
// For "101502 T01234 L3 text" the thread digits run from 8 to 12, e stops at 13, the level starts
// at 15, sp is 16 and the text starts at 17. The clock range is checked last, so a line with hour
// 24 returns false although the fields are already filled.
bool parse(const std::string& line, Parsed* p) {
    // digits must come first: it proves that the line has at least six characters, and compare
    // throws when its start lies past the end.
    if (!digits(line, 0, 6) || line.compare(6, 2, " T") != 0) return false;
    size_t t = 8, e = t;
    while (e < line.size() && line[e] >= '0' && line[e] <= '9') e++;
    // Five digits is the least width, not a fixed one: a thread id above 99999 takes more.
    if (e - t < 5 || line.compare(e, 2, " L") != 0) return false;
    size_t sp = line.find(' ', e + 2);
    // A space directly after the "L" would mean an empty level.
    if (sp == std::string::npos || sp == e + 2) return false;
    p->hour = std::stoi(line.substr(0, 2));
    p->minute = std::stoi(line.substr(2, 2));
    p->second = std::stoi(line.substr(4, 2));
    p->thread = line.substr(t, e - t);
    p->level = line.substr(e + 2, sp - e - 2);
    p->text = line.substr(sp + 1);
    // A second of 60 is accepted because a leap second can produce it.
    return p->hour < 24 && p->minute < 60 && p->second < 61;
}

TEST(Log, LineFormat) {
    LogCapture capture(5);
    log.log(1, "started");
    log.log(3, scratch.append("Server::readTOC() start"));
    Lines lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    char tid[16];
    // The id is padded to five digits, so thread 123 is expected as "00123", while an id of seven
    // digits keeps them all.
    snprintf(tid, sizeof tid, "%05d", (int)syscall(SYS_gettid));
    Parsed p;
    ASSERT_TRUE(parse(lines[0], &p)) << lines[0];
    EXPECT_EQ(p.thread, tid);
    EXPECT_EQ(p.level, "1");
    EXPECT_EQ(p.text, "started");
    ASSERT_TRUE(parse(lines[1], &p)) << lines[1];
    EXPECT_EQ(p.level, "3");
    EXPECT_EQ(p.text, "Server::readTOC() start");
}

// The second "same" and the ones from level 4 and from the other thread are only counted. The
// count of 3 reaches the file when "other" arrives, and the "same" after that is written normally
// because the last text is now "other".
TEST(Log, RepeatedLinesAreFolded) {
    LogCapture capture(5);
    log.log(1, "same");
    log.log(1, "same");
    log.log(4, "same");  // another level is still a repeat
    std::thread other([] { log.log(2, "same"); });  // so is another thread
    // Joining here fixes the order: the thread's line must be counted before "other" ends the run
    // of repeats.
    other.join();
    log.log(1, "other");
    log.log(1, "same");
    EXPECT_EQ(capture.bodies(), (Lines{"same", "repeated 3 times", "other", "same"}));
    // The "repeated" line carries no time stamp.
    EXPECT_EQ(capture.lines()[1], "repeated 3 times");
}

// Before the first line the remembered last text is empty, so an empty first line matches it.
// Nothing is in the file until "next" brings out the count.
TEST(Log, EmptyFirstLineIsARepeatOfTheEmptyLastLine) {
    LogCapture capture(5);
    log.log(1, "");
    EXPECT_EQ(capture.text(), "");
    log.log(1, "next");
    EXPECT_EQ(capture.bodies(), (Lines{"repeated 1 times", "next"}));
}

TEST(Log, LineFeedsBecomeBreaks) {
    LogCapture capture(5);
    // Only the line feed is replaced and the carriage return stays, so the message still takes one
    // line in the file. The next call checks the same for the String form.
    log.log(1, "one\ntwo\r\nthree");
    log.log(1, scratch.append("a\n")->append(7));
    EXPECT_EQ(capture.bodies(), (Lines{"one<br>two\r<br>three", "a<br>7"}));
}

TEST(Log, LevelsDecideWhatIsWritten) {
    // A line is written when its level is not above the capture's level. logf3 and logf4 carry
    // levels 3 and 4 in themselves, and "log 5" appears in no case because the highest level here
    // is 4.
    struct {
        int level;
        Lines expected;
    } cases[] = {
        {1, {"log 1"}},
        {3, {"log 1", "log 3", "logf3 33"}},
        {4, {"log 1", "log 3", "logf3 33", "logf4 44"}},
        {0, {}},
    };
    for (auto& c : cases) {
        LogCapture capture(c.level);
        log.log(1, scratch.append("log 1"));
        log.log(3, scratch.append("log 3"));  // deleted unwritten below level 3
        log.log(5, "log 5");
        log.logf3("logf3 %d", 33);
        log.logf4("logf4 %d", 44);
        EXPECT_EQ(capture.bodies(), c.expected) << "level " << c.level;
        if (c.level == 3) {
            EXPECT_NE(capture.lines()[2].find(" L3 logf3"), std::string::npos);
        }
        if (c.level == 4) {
            EXPECT_NE(capture.lines()[3].find(" L4 logf4"), std::string::npos);
        }
    }
}

// The cut applies to the formatted result, so 3000 characters come out as 1023 from both logf3 and
// trace. The trace call is written at level 5 only because the capture names "cut" as a debug
// category.
TEST(Log, PrintfFormsCutAt1023Characters) {
    LogCapture capture(5, "cut");
    std::string longText(3000, 'x');
    log.logf3("%s", longText.c_str());
    log.trace("cut", "%s", longText.c_str());
    Lines bodies = capture.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], std::string(1023, 'x'));
    EXPECT_EQ(bodies[1], std::string(1023, 'x'));
    // A String line is not cut.
    log.log(1, scratch.append(longText.c_str()));
    EXPECT_EQ(capture.bodies().back(), longText);
}

// A category is traced when its name occurs somewhere in the debug string, so "Process" is found
// inside "Process::start". Level 9 traces without a match, and level 8 does not.
TEST(Log, TraceCategoriesMatchAnywhereInDebug) {
    struct {
        int level;
        const char* debug;
        const char* category;
        bool traced;
    } cases[] = {
        {1, "Process::start", "Process", true},
        {1, "Process::start", "Process::start", true},
        {1, "Process::start", "WriterQueues", false},
        {1, "threads,HTTPRequest", "HTTPRequest", true},
        {1, "threads,HTTPRequest", "StatusServer", false},
        {1, "", "threads", false},
        {8, "", "threads", false},
        {9, "", "threads", true},
        {9, "", "WriterQueues", true},
    };
    for (auto& c : cases) {
        LogCapture capture(c.level, c.debug);
        EXPECT_EQ(log.traced(c.category), c.traced) << c.debug << " / " << c.category;
        log.trace(c.category, "star %s", "text");
        // The two forms of trace give different lines: the printf form has level "*" and just the
        // text, the String form has level 9 and puts the category before the text.
        log.trace(c.category, scratch.append("string text"));  // deleted either way
        if (c.traced) {
            Lines lines = capture.lines();
            ASSERT_EQ(lines.size(), 2u) << c.category;
            EXPECT_NE(lines[0].find(" L* star text"), std::string::npos) << lines[0];
            EXPECT_NE(lines[1].find(std::string(" L9 ") + c.category + " string text"), std::string::npos)
                << lines[1];
        } else {
            EXPECT_EQ(capture.text(), "") << c.category;
        }
    }
}

// The star line in between neither ends the run of "same" nor counts in it, so "end" brings out
// one repeat. Its line feed is kept, which makes two lines in the file, the second without a
// header, and five lines in all.
TEST(Log, StarLinesKeepLineFeedsAndStayOutOfTheRepeatCount) {
    LogCapture capture(5, "HTTPServer::serve");
    log.log(1, "same");
    log.trace("HTTPServer::serve", "GET /\nHost: x");
    log.log(1, "same");  // still the last normal line
    log.log(1, "end");
    Lines lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(body(lines[0]), "same");
    EXPECT_NE(lines[1].find(" L* GET /"), std::string::npos);
    EXPECT_EQ(lines[2], "Host: x");
    EXPECT_EQ(lines[3], "repeated 1 times");
    EXPECT_EQ(body(lines[4]), "end");
}

TEST(Log, NothingIsWrittenBeforeOpen) {
    LogCapture capture(5);
    log.close();
    log.log(1, "dropped");
    log.log(1, scratch.append("dropped too"));
    log.trace("x", "dropped");
    // The false argument selects the file in the log directory; true would select standard output.
    // The lines logged while closed are not kept for later.
    log.open(false);
    log.log(1, "kept");
    EXPECT_EQ(capture.bodies(), (Lines{"kept"}));
}

// With no directory source, open and reopen both throw, unlike an open that merely finds the
// directory missing. The test leaves the source null and the log closed.
TEST(Log, OpenWithoutDirectoryThrows) {
    log.close();
    log.setDirSource(nullptr);
    for (int i = 0; i < 2; i++) {
        try {
            if (i == 0)
                log.open(false);
            else
                log.reopen();
            ADD_FAILURE() << "no exception from " << (i == 0 ? "open" : "reopen");
        } catch (Exception* e) {
            EXPECT_STREQ(e->message.cstr(), "logDir does not exist");
            delete e;
        }
    }
    log.close();
}

// The path is the directory, a slash and "log", joined as they are: a directory that ends in "//"
// gives "///log". The caller owns the returned String.
TEST(Log, FilePathIsLogInLogDir) {
    LogCapture capture;
    std::string dir = captureDir();
    captureDir() = dir + "//";
    String* path = log.filePath();
    EXPECT_EQ(std::string(path->cstr()), dir + "///log");
    delete path;
    // The directory is shared state, so the doubled slashes must not stay behind for later tests.
    captureDir() = dir;
}

TEST(Log, ReopenAfterTheFileWasMovedStartsANewFile) {
    LogCapture capture(5);
    log.log(1, "one");
    // A rename does not touch the open descriptor, so "two" still goes to the moved file and makes
    // its second line. Only reopen looks the path up again and creates a new file.
    ASSERT_EQ(rename(capture.path().c_str(), (capture.path() + ".0").c_str()), 0);
    log.log(1, "two");  // still the moved file
    log.reopen();
    log.log(1, "three");
    EXPECT_EQ(splitLines(readText(capture.path() + ".0")).size(), 2u);
    EXPECT_EQ(capture.bodies(), (Lines{"three"}));
}

// A missing directory is not an error for the caller: the log stays without a file and drops what
// it gets. The one line found at the end shows that "lost" was not held back and written after the
// reopen.
TEST(Log, FailedOpenDropsLinesUntilAReopenSucceeds) {
    LogCapture capture(5);
    std::string dir = capture.dir + "/later";
    captureDir() = dir;
    log.open(false);  // the directory is missing: no message, lines dropped
    log.log(1, "lost");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    log.reopen();
    log.log(1, "found");
    EXPECT_EQ(splitLines(readText(dir + "/log")).size(), 1u);
    EXPECT_EQ(body(splitLines(readText(dir + "/log"))[0]), "found");
    captureDir() = capture.dir;
}

int sourceCalls = 0;
// Counts the call and then answers as the normal source does, so the test can tell whether the log
// asked for a directory.
String* countingSource() {
    sourceCalls++;
    return captureDirSource();
}

TEST(Log, StandardOutputIsNeverReopened) {
    LogCapture capture(5);
    log.setDirSource(countingSource);
    // Output of earlier tests may still sit in the stdio buffer; without this flush it would land
    // in the capture file.
    fflush(stdout);
    int saved = dup(1);
    int out = open(capture.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    // Descriptor 1 now leads to the capture file, and saved keeps the real output. Closing out
    // afterwards is harmless because descriptor 1 holds the file open.
    dup2(out, 1);
    close(out);
    sourceCalls = 0;
    log.open(true);
    log.log(1, "to stdout");
    log.reopen();  // does nothing, asks for no directory
    log.log(1, "still stdout");
    // Buffered log lines must reach the capture file before descriptor 1 is turned back.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(sourceCalls, 0);
    EXPECT_EQ(capture.bodies(), (Lines{"to stdout", "still stdout"}));
    // Leaves the log closed, so later lines do not go to standard output.
    log.close();
}

// Six threads write 200 pairs of lines, so 2400 must be found. No two normal lines have the same
// text, so none is folded into a repeat count, and the 20 reopens in between must append to the
// file and lose nothing.
TEST(Log, ConcurrentLinesStayWhole) {
    LogCapture capture(5, "worker");
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) {
                log.log(2, scratch.append("worker ")->append(t)->append(" line ")->append(i));
                log.trace("worker", "star %d %d", t, i);
            }
        });
    std::thread reopener([] {
        for (int i = 0; i < 20; i++) {
            log.reopen();
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) t.join();
    reopener.join();
    Lines lines = capture.lines();
    EXPECT_EQ(lines.size(), 6u * 200 * 2);
    for (const std::string& l : lines) {
        Parsed p;
        ASSERT_TRUE(parse(l, &p)) << l;
        bool normal = p.level == "2" && p.text.compare(0, 7, "worker ") == 0;
        bool star = p.level == "*" && p.text.compare(0, 5, "star ") == 0;
        EXPECT_TRUE(normal || star) << l;
    }
}

// The readers' answers are ignored while the categories change, since either answer may be right
// at that moment. The loop is there to make reads and replacements overlap; the fixed answers are
// checked after the readers have ended.
TEST(Log, CategoriesCanChangeWhileOthersTrace) {
    LogCapture capture(5, "a");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&stop] {
            while (!stop) (void)log.traced("Process::start");
        });
    const char* values[] = {"Process", "Process::start,threads", "", "WriterQueues Process::start"};
    for (int i = 0; i < 2000; i++) log.setTraceCategories(values[i % 4]);
    stop = true;
    for (auto& t : threads) t.join();
    log.setTraceCategories("Process::start");
    EXPECT_TRUE(log.traced("Process::start"));
    log.setTraceCategories("");
    EXPECT_FALSE(log.traced("Process::start"));
}

// Runs f on another thread; a log that waits on its own lock never returns,
// and then the test program ends with a failure instead of hanging.
template <typename F>
void withinSeconds(int seconds, F f) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        fprintf(stderr, "a log call waits on the log's own lock\n");
        // The future from std::async waits for its thread when it is destroyed, so leaving the
        // function normally would hang too. _Exit ends the process without running destructors.
        std::_Exit(1);
    }
}

// Any buffer made anywhere may pass the buffer counter's report threshold,
// and that report is a log line: whatever the log builds while it holds its
// lock would make it wait for itself. Here the threshold is kept just at the
// number of live buffers while lines are written, closed and written again.
TEST(Log, BufferCounterReportsWhileTheLogWritesDoNotHang) {
    LogCapture capture(5);
    withinSeconds(30, [] {
        std::atomic<bool> stop{false};
        std::thread pusher([&stop] {
            while (!stop) {
                // With the threshold at the present count, the next buffer made on either thread
                // can set off a report, also one made inside a log call.
                StringBuffer::reportThreshold.store(StringBuffer::existing.load());
                String s("x");
            }
        });
        for (int i = 0; i < 20000; i++) log.log(2, scratch.append("line ")->append(i % 3));
        stop = true;
        pusher.join();
        // Sets the trap once more, this time for buffers made while the log closes.
        StringBuffer::reportThreshold.store(StringBuffer::existing.load());
        log.close();
    });
    // Gives the count 100 buffers of room, so that reading the results does not set off more
    // reports.
    StringBuffer::reportThreshold.store(StringBuffer::existing.load() + 100);
    int reports = 0;
    for (const std::string& b : capture.bodies())
        if (b.compare(0, 17, "StringBuffer: no ") == 0) reports++;
    // At least one report must be in the file; otherwise the loop never met the case it is meant
    // to test.
    EXPECT_GE(reports, 1);
}

}  // namespace
}  // namespace pyrelle
