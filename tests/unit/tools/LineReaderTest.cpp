// LineReader on a pipe the test writes to, so every read boundary is chosen
// by the case: each step writes one chunk and then takes the lines that must
// be available without further input.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/Exception.h"
#include "tools/LineReader.h"

using namespace pyrelle;

namespace {

// Both ends are close-on-exec. The write end can be closed on its own, because a reader sees the
// end of input only once no write end is open.
struct Pipe {
    int fds[2];
    Pipe() { EXPECT_EQ(0, pipe2(fds, O_CLOEXEC)); }
    ~Pipe() {
        closeWrite();
        close(fds[0]);
    }
    void put(const std::string& s) {
        // Tests write and then read in the same thread, so a chunk must fit into the pipe's buffer
        // (64 KB by default on Linux) or this write would block for good.
        ASSERT_EQ((ssize_t)s.size(), write(fds[1], s.data(), s.size()));
    }
    void closeWrite() {
        if (fds[1] >= 0) close(fds[1]);
        // The -1 makes a second call harmless, as when the destructor follows a test that closed
        // the end itself.
        fds[1] = -1;
    }
};

struct Step {
    std::string chunk;
    std::vector<std::string> lines;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> atEnd;  // lines after the writer closed, before none
};

std::string repeat(char c, int n) { return std::string(n, c); }

const std::vector<Case>& cases() {
    // The first backspace after text delivers that text as a line, and the run then erases from
    // its end: "abc\bd" gives "abc", then "ab" plus "d". In the countdown 11 backspaces erase " 3
    // seconds.", so the new text joins the kept beginning. Read boundaries count as well: a line
    // feed in the same read as the terminator before it is swallowed, but one arriving later ends
    // an empty line.
    static const std::vector<Case> table = {
        {"lf", {{"abc\n", {"abc"}}}, {}},
        {"cr lf is one terminator", {{"abc\r\n", {"abc"}}}, {}},
        {"two lf in one read give one line", {{"abc\n\n", {"abc"}}}, {}},
        {"lf arriving later ends an empty line", {{"abc\r", {"abc"}}, {"\n", {""}}}, {}},
        {"cr alone", {{"a\rb\rc\r\n", {"a", "b", "c"}}}, {}},
        {"line split over reads", {{"ab", {}}, {"c", {}}, {"d\n", {"abcd"}}}, {}},
        {"last line without newline", {{"one\ntwo", {"one"}}}, {"two"}},
        {"backspaces redraw a progress display",
         {{"12%\b\b\b15%\n", {"12%", "15%"}}}, {}},
        {"backspace overwrites only the erased part", {{"abc\bd\n", {"abc", "abd"}}}, {}},
        {"more backspaces than text", {{"ab\b\b\b\bxy\n", {"ab", "xy"}}}, {}},
        {"backspace run then more text in a later read",
         {{"10%\b\b\b", {"10%"}}, {"20%\b\b\b30%\r", {"20%", "30%"}}}, {}},
        {"open line completed by end of input", {{"ab\bc", {"ab"}}}, {"ac"}},
        {"full buffer without terminator is one line",
         {{repeat('x', 4096), {repeat('x', 4096)}}, {"y\n", {"y"}}}, {}},
        {"countdown redrawn with backspaces",
         {{"Last chance to quit, starting real write in  3 seconds.\b\b\b\b\b\b\b\b\b\b\b 2 seconds.",
           {"Last chance to quit, starting real write in  3 seconds."}}},
         {"Last chance to quit, starting real write in  2 seconds."}},
    };
    return table;
}

}  // namespace

TEST(LineReaderTest, CaseTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Pipe p;
        LineReader reader(p.fds[0]);
        int stepNo = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(stepNo++);
            p.put(step.chunk);
            for (const std::string& want : step.lines) {
                const char* got = reader.readLine(2);
                // Must stop the test here, since comparing a std::string with a null pointer is
                // undefined.
                ASSERT_NE(nullptr, got);
                EXPECT_EQ(want, got);
            }
            EXPECT_FALSE(reader.hasLine()) << "more lines than expected";
        }
        // Only now may an open line come out; while the pipe was open, more text could still have
        // followed.
        p.closeWrite();
        for (const std::string& want : c.atEnd) {
            const char* got = reader.readLine(2);
            ASSERT_NE(nullptr, got);
            EXPECT_EQ(want, got);
        }
        EXPECT_EQ(nullptr, reader.readLine(2));
        EXPECT_EQ(nullptr, reader.readLine(2)) << "end of input is sticky";
    }
}

TEST(LineReaderTest, HasLineTellsWhetherReadLineCanAnswerAtOnce) {
    Pipe p;
    LineReader reader(p.fds[0]);
    EXPECT_FALSE(reader.hasLine());
    p.put("a\nb\npart");
    ASSERT_STREQ("a", reader.readLine(0));
    // One read fetched all that was in the pipe, so "b" is already buffered.
    EXPECT_TRUE(reader.hasLine());
    ASSERT_STREQ("b", reader.readLine(0));
    EXPECT_FALSE(reader.hasLine()) << "an unterminated line is not complete";
    p.closeWrite();
    // Only a read shows the end of input; then the rest is a complete line.
    ASSERT_STREQ("part", reader.readLine(0));
    EXPECT_FALSE(reader.hasLine());
    EXPECT_EQ(nullptr, reader.readLine(0));
}

TEST(LineReaderTest, TimeoutThrowsAndLeavesTheReaderUsable) {
    Pipe p;
    LineReader reader(p.fds[0]);
    p.put("half");
    auto begin = std::chrono::steady_clock::now();
    try {
        reader.readLine(1);
        // Returns from the test, so the checks below run only after a timeout was thrown.
        FAIL() << "no timeout";
    } catch (Exception* e) {
        EXPECT_STREQ("timeout", e->message.cstr());
        delete e;
    }
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The bounds leave room around the one second asked for: a little for timer precision, more
    // for a busy machine.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
    p.put(" done\n");
    EXPECT_STREQ("half done", reader.readLine(1)) << "bytes before the timeout are kept";
}

// A line kept open by backspaces can grow beyond the line buffer; it is cut,
// never written past the buffer (the sanitizer build checks the latter).
TEST(LineReaderTest, OverlongOpenLineIsCut) {
    Pipe p;
    LineReader reader(p.fds[0]);
    // The backspace delivers the 3000 characters and erases one, so the open line goes on with
    // 2999.
    p.put(repeat('a', 3000) + "\b");
    ASSERT_EQ(std::string(3000, 'a'), reader.readLine(1));
    p.put(repeat('b', 3000) + "\n");
    const char* line = reader.readLine(1);
    ASSERT_NE(nullptr, line);
    std::string got(line);
    EXPECT_EQ((size_t)LineReader::BUFFER_SIZE, got.size());
    // 2999 + 3000 characters exceed the 4096 of the buffer: 1097 of the second letter fit, and the
    // other 1903 are dropped up to the newline, so "next" starts a clean line.
    EXPECT_EQ(repeat('a', 2999) + repeat('b', 4096 - 2999), got);
    p.put("next\n");
    EXPECT_STREQ("next", reader.readLine(1));
}

TEST(LineReaderTest, NonBlockingDescriptorStillWaitsForData) {
    Pipe p;
    // A read on an empty pipe now fails with EAGAIN instead of blocking; the reader must wait on
    // and not take that for the end of input.
    fcntl(p.fds[0], F_SETFL, fcntl(p.fds[0], F_GETFL) | O_NONBLOCK);
    LineReader reader(p.fds[0]);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        usleep(200 * 1000);
        ssize_t n = write(p.fds[1], "late\n", 5);
        // _exit skips the exit handlers and stream flushing that the child inherited from the test
        // program.
        _exit(n == 5 ? 0 : 1);
    }
    // The child has its own copy of the write end. If this one stayed open, the second readLine
    // would never see the end of input.
    p.closeWrite();
    // A timeout of 0 does not mean returning at once: the line comes about 200 ms later.
    EXPECT_STREQ("late", reader.readLine(0));
    EXPECT_EQ(nullptr, reader.readLine(0));
    int status = 0;
    waitpid(child, &status, 0);
}
