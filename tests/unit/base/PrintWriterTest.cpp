/*
 * Runs a writer against one end of a Unix socket pair, or a pipe, and checks at the other end what
 * arrived. The fixture makes the pair before its tests and closes what is left of it afterwards; a
 * test that closes an end itself sets that slot to -1. The write timeout is one static value
 * shared by all writers, so it is saved and restored around the fixture's tests. Failure cases
 * cover a failed dup, a closed peer and a peer that stops reading.
 */
#include "base/PrintWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "LogCapture.h"
#include "base/Exception.h"

namespace pyrelle {
namespace {

using testing::LogCapture;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Writer : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this, writing to a closed peer would end the test process with SIGPIPE instead
        // of failing with EPIPE, which the closed-peer tests expect.
        signal(SIGPIPE, SIG_IGN);
        saved = PrintWriter::timeoutSeconds;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    }
    void TearDown() override {
        PrintWriter::timeoutSeconds = saved;
        if (pair[0] >= 0) close(pair[0]);
        if (pair[1] >= 0) close(pair[1]);
    }
    std::string drain() {
        std::string got;
        char buf[4096];
        // Non-blocking mode lets the loop below end once the socket is empty. The writing end is
        // usually still open, so a blocking read would hang there.
        fcntl(pair[1], F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = read(pair[1], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
        return got;
    }
    // Fills the socket until it accepts nothing more.
    void fill() {
        fcntl(pair[0], F_SETFL, O_NONBLOCK);
        char block[65536] = {};
        while (write(pair[0], block, sizeof block) > 0) {
        }
        // Status flags belong to the open file, not to the descriptor number, so a writer's
        // duplicate of this socket would otherwise be non-blocking too.
        fcntl(pair[0], F_SETFL, 0);
    }
    int pair[2];
    int saved = 0;
};

TEST_F(Writer, WritesBytesAtOnceWithoutBuffering) {
    PrintWriter w(pair[0]);
    EXPECT_NE(w.getFd(), pair[0]);
    EXPECT_TRUE(fcntl(w.getFd(), F_GETFD) & FD_CLOEXEC);
    w.print("HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(drain(), "HTTP/1.0 200 OK\r\n");
    String s("caf\xe9");
    w.print(s);
    EXPECT_TRUE(s.isValid());  // not deleted
    StringBuffer sb("\xff!");
    w.print(sb);
    // Offset 3 and length 4 pick "3456" out of the digits.
    w.write("0123456789", 3, 4);
    EXPECT_EQ(drain(), "caf\xe9\xff!3456");
    String withNul;
    // The length is given because a plain C string would stop at the NUL byte.
    withNul.buffer->append("a\0b", 3);
    w.print(withNul);
    EXPECT_EQ(drain(), std::string("a\0b", 3));
}

TEST_F(Writer, DestructionLeavesTheOriginalDescriptorOpen) {
    int own;
    {
        PrintWriter w(pair[0]);
        own = w.getFd();
        // Take over from a heap writer: it is deleted, its descriptor moves.
        PrintWriter moved(new PrintWriter(pair[0]));
        EXPECT_GE(moved.getFd(), 0);
        moved.print("x");
    }
    // Checked before another descriptor is opened, since a new one could get the same number and
    // make it look open.
    EXPECT_EQ(fcntl(own, F_GETFD), -1);  // the duplicate is closed
    EXPECT_NE(fcntl(pair[0], F_GETFD), -1);
    ASSERT_EQ(write(pair[0], "still open", 10), 10);
    EXPECT_EQ(drain(), "xstill open");
}

TEST_F(Writer, DupFailureThrows) {
    try {
        PrintWriter w(-1);
        ADD_FAILURE() << "no exception";
    } catch (Exception* e) {
        std::string expected = std::string("PrintWriter::PrintWriter: dup ") + std::to_string(EBADF) +
                               " " + strerror(EBADF);
        EXPECT_EQ(std::string(e->message.cstr()), expected);
        delete e;
    }
}

TEST_F(Writer, ClosedPeerIsTracedAndNotThrown) {
    LogCapture capture(1, "PrintWriter::write");
    PrintWriter w(pair[0]);
    close(pair[1]);
    pair[1] = -1;
    w.print("lost reply");
    w.print("more");
    std::string expected = "write: errno = " + std::to_string(EPIPE) + " <" + strerror(EPIPE) + ">";
    EXPECT_EQ(capture.count(" L* " + expected), 2);
}

TEST_F(Writer, ClosedPeerIsSilentWhenNotTraced) {
    LogCapture capture(5, "WriterQueues");
    PrintWriter w(pair[0]);
    close(pair[1]);
    pair[1] = -1;
    w.print("lost reply");
    EXPECT_EQ(capture.text(), "");
}

TEST_F(Writer, PeerThatStopsReadingTimesOut) {
    PrintWriter::timeoutSeconds = 1;
    PrintWriter w(pair[0]);
    // 4 << 20 is 4194304 bytes. Nobody reads, so the writer gets stuck partway.
    std::string page(4 << 20, 'p');  // far more than the socket holds
    Clock::time_point start = Clock::now();
    try {
        w.print(page.c_str());
        ADD_FAILURE() << "no timeout";
    } catch (Exception* e) {
        EXPECT_STREQ(e->message.cstr(), "timeout");
        delete e;
    }
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST_F(Writer, EmptyPrintDoesNotWait) {
    PrintWriter::timeoutSeconds = 5;
    // With the socket full, a wait for room would last until the 5 second timeout, so finishing
    // within half a second shows that none took place.
    fill();
    PrintWriter w(pair[0]);
    Clock::time_point start = Clock::now();
    w.print("");
    w.print(String());
    w.print(StringBuffer(0, 16));
    // Null counts as empty here, whereas a String built from null holds "<null>".
    w.print((const char*)nullptr);
    EXPECT_LT(secondsSince(start), 0.5);
}

TEST(WriterPipe, WritesToAPipe) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        PrintWriter w(p[1]);
        w.print("through a pipe");
    }
    // Once the last writing end is closed, the read below returns 0 instead of hanging if nothing
    // was written.
    close(p[1]);
    char buf[64];
    ssize_t n = read(p[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "through a pipe");
    close(p[0]);
}

}  // namespace
}  // namespace pyrelle
