// ServerSocket, Socket and BufferedInputStream on loopback and socket pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "base/Exception.h"
#include "base/ServerSocket.h"

namespace pyrelle {
namespace {

using testing::LogCapture;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns a connected descriptor owned by the caller, or -1. The kernel completes the connection
// from the listen queue, so this succeeds before the server has called accept, and a single thread
// can play both sides.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on a free loopback port, held by "another program".
int holdPort(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one; getsockname below reads back which.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, (struct sockaddr*)&addr, sizeof addr);
    // Listening matters: on Linux SO_REUSEADDR does not let a second socket bind a port on which
    // another one listens.
    listen(fd, 1);
    socklen_t len = sizeof addr;
    getsockname(fd, (struct sockaddr*)&addr, &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The retry and drain limits are static and shared by all sockets. Tests change them freely, and
// the fixture puts the old values back so that one test cannot slow down or break the next.
class Sockets : public ::testing::Test {
protected:
    void SetUp() override {
        // Peer threads below may write to a connection that is already closed; the write must fail
        // so that their loops end, not kill the process.
        signal(SIGPIPE, SIG_IGN);
        savedAttempts = ServerSocket::bindAttempts;
        savedDrain = Socket::drainSeconds;
        savedDrainTotal = Socket::drainTotalSeconds;
    }
    void TearDown() override {
        ServerSocket::bindAttempts = savedAttempts;
        Socket::drainSeconds = savedDrain;
        Socket::drainTotalSeconds = savedDrainTotal;
    }
    int savedAttempts = 0;
    int savedDrain = 0;
    int savedDrainTotal = 0;
};

TEST_F(Sockets, AcceptGivesASocketWithPeerAddress) {
    LogCapture capture(1);
    // Port 0 asks for any free port; getPort must then give the real number, which the client
    // needs.
    ServerSocket server(0);
    EXPECT_GT(server.getPort(), 0);
    EXPECT_TRUE(closeOnExec(server.getFd()));
    EXPECT_EQ(capture.count("SO_REUSEADDR activated"), 1);
    EXPECT_NE(capture.lines()[0].find(" L1 "), std::string::npos);

    int client = connectTo(server.getPort());
    ASSERT_GE(client, 0);
    Socket* s = server.accept();
    EXPECT_TRUE(closeOnExec(s->fd()));
    EXPECT_EQ(s->inputStream()->getFd(), s->fd());
    EXPECT_STREQ(s->peerAddress().cstr(), "127.0.0.1");
    // The client goes first, so the drain in the Socket destructor meets the end of input at once.
    close(client);
    delete s;
}

TEST_F(Sockets, PeerAddressStaysUnknownWithoutIPv4Peer) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket::drainSeconds = 1;
    // Closed before the Socket is made, so its destructor has no open peer to wait for.
    close(pair[1]);
    Socket s(pair[0]);
    // A Unix socket has no IPv4 address to show, so the text falls back to "unknown".
    EXPECT_STREQ(s.peerAddress().cstr(), "unknown");
}

TEST_F(Sockets, ReleasedDescriptorIsLeftAlone) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket* s = new Socket(pair[0]);
    // After release the descriptor belongs to the test again, which closes it below.
    s->release();
    delete s;
    EXPECT_NE(fcntl(pair[0], F_GETFD), -1);  // not closed
    ASSERT_EQ(write(pair[0], "x", 1), 1);    // nor shut down for writing
    close(pair[0]);
    close(pair[1]);
}

TEST_F(Sockets, BindIsRetriedWhileThePortIsHeld) {
    LogCapture capture;
    int port = 0;
    int holder = holdPort(&port);
    // Frees the port after three seconds, while the constructor below is still retrying on the
    // main thread.
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        close(holder);
    });
    // Attempts are about a second apart, so ten of them reach well past the three seconds for
    // which the port is held.
    ServerSocket::bindAttempts = 10;
    Clock::time_point start = Clock::now();
    ServerSocket server(port);
    double took = secondsSince(start);
    release.join();
    EXPECT_EQ(server.getPort(), port);
    // The port is free after 3 seconds and the next attempt follows within about one more; both
    // bounds leave slack for a slow machine.
    EXPECT_GE(took, 2.5);
    EXPECT_LT(took, 5.5);
    int client = connectTo(port);
    EXPECT_GE(client, 0);
    close(client);
}

TEST_F(Sockets, BindGivesUpAfterTheLastAttempt) {
    int port = 0;
    int holder = holdPort(&port);
    // Two attempts have a single pause between them, hence the bounds of 0.9 and 3 seconds below.
    ServerSocket::bindAttempts = 2;
    Clock::time_point start = Clock::now();
    try {
        ServerSocket server(port);
        ADD_FAILURE() << "bound a held port";
    } catch (Exception* e) {
        EXPECT_EQ(std::string(e->message.cstr()), "cannot bind socket to port " + std::to_string(port));
        delete e;
    }
    EXPECT_GE(secondsSince(start), 0.9);  // one pause between the two attempts
    EXPECT_LT(secondsSince(start), 3.0);
    close(holder);
}

TEST_F(Sockets, AcceptFailureNamesThePort) {
    ServerSocket server(0);
    shutdown(server.getFd(), SHUT_RD);  // makes accept fail with EINVAL
    try {
        delete server.accept();
        ADD_FAILURE() << "accept succeeded";
    } catch (Exception* e) {
        EXPECT_EQ(std::string(e->message.cstr()),
                  "accept() failed on port " + std::to_string(server.getPort()));
        delete e;
    }
    close(server.getFd());
}

TEST_F(Sockets, GracefulCloseDeliversTheReplyAndDrainsThePeer) {
    ServerSocket server(0);
    int client = connectTo(server.getPort());
    ASSERT_GE(client, 0);
    Socket* s = server.accept();
    // The peer's request stays unread: a plain close would reset the
    // connection and could lose the reply.
    ASSERT_EQ(write(client, "request that nobody reads", 25), 25);
    ASSERT_EQ(write(s->fd(), "reply", 5), 5);
    Socket::drainSeconds = 1;
    Clock::time_point start = Clock::now();
    // The client end stays open and sends nothing more, so only the silence limit of one second
    // can end the drain. All this runs inside the destructor, which blocks the caller meanwhile.
    delete s;
    double took = secondsSince(start);
    EXPECT_GE(took, 0.9);  // the peer stayed silent for the drain time
    EXPECT_LT(took, 3.0);
    char buf[64];
    std::string got;
    // Declared outside the loop because its last value is checked too: 0 means an orderly end, -1
    // an error such as a reset.
    ssize_t n;
    while ((n = read(client, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    EXPECT_EQ(got, "reply");
    EXPECT_EQ(n, 0);  // an orderly end, not a reset
    close(client);
}

TEST_F(Sockets, GracefulCloseEndsAtOnceWhenThePeerCloses) {
    ServerSocket server(0);
    int client = connectTo(server.getPort());
    ASSERT_GE(client, 0);
    Socket* s = server.accept();
    // Far above the 3 second bound below, so passing shows that the peer's close ended the drain
    // and not the silence limit.
    Socket::drainSeconds = 10;
    std::thread peer([client] {
        // Five writes, each followed by a 100 ms pause, keep the peer active for about half a
        // second.
        for (int i = 0; i < 5; i++) {
            if (write(client, "more", 4) != 4) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(client);
    });
    Clock::time_point start = Clock::now();
    delete s;
    double took = secondsSince(start);
    peer.join();
    EXPECT_GE(took, 0.3);  // kept draining while the peer sent
    EXPECT_LT(took, 3.0);
}

// A peer that keeps sending a little now and then would otherwise hold the
// connection (and its thread) for ever.
TEST_F(Sockets, GracefulCloseEndsAfterItsTotalTimeWhileThePeerKeepsSending) {
    ServerSocket server(0);
    int client = connectTo(server.getPort());
    ASSERT_GE(client, 0);
    Socket* s = server.accept();
    // A byte comes every 100 ms, so ten seconds of silence never occur and only the total limit of
    // one second can end the close.
    Socket::drainSeconds = 10;
    Socket::drainTotalSeconds = 1;
    std::atomic<bool> stop{false};
    std::thread peer([client, &stop] {
        while (!stop) {
            // Writing fails at some point after the server side has closed, which also ends the
            // thread.
            if (write(client, "x", 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    Clock::time_point start = Clock::now();
    delete s;
    double took = secondsSince(start);
    // Must come before the join, which would otherwise depend on a write failing.
    stop = true;
    peer.join();
    close(client);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
}

// Out of descriptors, accept() waits until one is free again instead of
// failing: the listening socket is still fine.
TEST_F(Sockets, AcceptWaitsOutAShortageOfDescriptors) {
    LogCapture capture(1);
    ServerSocket server(0);
    int client = connectTo(server.getPort());
    ASSERT_GE(client, 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. A low value
    // also keeps the number of descriptors to fill small.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // The thread that frees one descriptor later is made first, and as a
    // plain POSIX thread: without a free descriptor the sanitizer builds can
    // neither make a thread nor check a type they meet for the first time.
    struct Freer {
        // Needs no lock, because it has one user at a time: the main thread until it sets filled,
        // the freeing thread from then on, and the main thread again after the join.
        std::vector<int> filler;
        std::atomic<bool> filled{false}, released{false};
        static void* run(void* arg) {
            Freer* f = static_cast<Freer*>(arg);
            while (!f->filled) usleep(10000);
            // Gives the main thread half a second to get into accept and run into the shortage.
            usleep(500000);
            close(f->filler.back());
            // Taken off the list because the accepted socket may get this very number, and the
            // cleanup loop at the end would then close it a second time.
            f->filler.pop_back();
            f->released = true;
            return nullptr;
        }
    } freeing;
    pthread_t freer;
    ASSERT_EQ(pthread_create(&freer, nullptr, Freer::run, &freeing), 0);
    // Fill every free descriptor below the low limit.
    int fd;
    while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) freeing.filler.push_back(fd);
    bool any = !freeing.filler.empty();
    freeing.filled = true;
    if (!any) pthread_join(freer, nullptr);
    ASSERT_TRUE(any);
    Socket* s = server.accept();
    pthread_join(freer, nullptr);
    // If this were false, accept would have returned before a descriptor became free.
    EXPECT_TRUE(freeing.released.load());
    ASSERT_NE(s, nullptr);
    close(client);  // so that the graceful close ends at once
    delete s;
    for (int f : freeing.filler) close(f);
    // Restored for the tests that follow in the same process.
    setrlimit(RLIMIT_NOFILE, &saved);
    int lines = 0;
    for (const std::string& b : capture.bodies())
        if (b.find("accept() failed on port ") == 0 && b.find("Too many open files, retrying") != std::string::npos)
            lines++;
    EXPECT_EQ(lines, 1);  // once for the whole shortage
}

// The stream under test reads from pair[0]; the test plays the sender on pair[1].
// BufferedInputStream gets a bare descriptor here and the fixture closes it.
class Stream : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0); }
    void TearDown() override {
        close(pair[0]);
        if (pair[1] >= 0) close(pair[1]);
    }
    // The texts are short enough for the socket to take them in one write, so a partial write
    // counts as a failure.
    void send(const std::string& s) { ASSERT_EQ(write(pair[1], s.data(), s.size()), (ssize_t)s.size()); }
    // Closing the sending end is what the reader sees as the end of input. The -1 keeps TearDown
    // from closing the number again.
    void endInput() {
        close(pair[1]);
        pair[1] = -1;
    }
    int pair[2];
};

TEST_F(Stream, ReadGivesBytesAsUnsignedAndMinusOneOnlyAtTheEnd) {
    BufferedInputStream in(pair[0], 4096);
    // The length is given because the text starts with a NUL byte; without it the string would be
    // empty.
    send(std::string("\x00\xff\x7f\x80", 4));
    endInput();
    EXPECT_EQ(in.read(), 0);
    // As a signed char 0xff would be -1 and look like the end of input.
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), 127);
    EXPECT_EQ(in.read(), 128);
    EXPECT_EQ(in.read(), -1);
    // The end stays the end: reading on gives -1 again.
    EXPECT_EQ(in.read(), -1);
}

TEST_F(Stream, SmallBufferIsRefilled) {
    // Eight bytes through a buffer of three take at least three fills, for instance "abc", "def"
    // and "gh".
    BufferedInputStream in(pair[0], 3);
    send("abcdefgh");
    endInput();
    std::string got;
    // An int holds c, so that -1 stays distinct from the byte 0xff; the cast comes after the test.
    for (int c; (c = in.read()) != -1;) got += (char)c;
    EXPECT_EQ(got, "abcdefgh");
}

TEST_F(Stream, WaitForInputSeesBufferedBytes) {
    BufferedInputStream in(pair[0], 4096);
    send("ab");
    EXPECT_EQ(in.read(), 'a');  // 'b' is now buffered, nothing more comes
    Clock::time_point start = Clock::now();
    // The descriptor itself has nothing to read, so a check of it alone would use up the 2 seconds
    // and report false.
    EXPECT_TRUE(in.waitForInput(2000));
    EXPECT_LT(secondsSince(start), 0.1);
    EXPECT_EQ(in.read(), 'b');

    start = Clock::now();
    // Now buffer and socket are both empty, so the wait runs its full 200 ms; 0.18 allows for
    // timer rounding.
    EXPECT_FALSE(in.waitForInput(200));
    EXPECT_GE(secondsSince(start), 0.18);

    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send("c");
    });
    // The wait has to wake when the byte comes after about 100 ms and return true.
    EXPECT_TRUE(in.waitForInput(5000));
    late.join();
    EXPECT_EQ(in.read(), 'c');
}

TEST_F(Stream, MarkAndReset) {
    BufferedInputStream in(pair[0], 4096);
    send("abcdef");
    in.reset();  // no mark: nothing happens
    EXPECT_EQ(in.read(), 'a');

    // The argument is how many bytes may be read before reset still goes back; here one.
    in.mark(1);
    EXPECT_EQ(in.read(), 'b');
    in.reset();
    EXPECT_EQ(in.read(), 'b');  // read again

    in.mark(1);
    EXPECT_EQ(in.read(), 'c');
    EXPECT_EQ(in.read(), 'd');
    in.reset();  // two reads passed the limit: the mark is dropped
    EXPECT_EQ(in.read(), 'e');
    // Without a mark this does nothing, so the next byte is 'f' and not an earlier one.
    in.reset();
    EXPECT_EQ(in.read(), 'f');
}

TEST_F(Stream, MarkKeepsBytesAcrossRefills) {
    BufferedInputStream in(pair[0], 2);
    send("abc");
    EXPECT_EQ(in.read(), 'a');
    // The mark sits before 'b' and has to hold four bytes, twice what the buffer was made for.
    in.mark(4);  // grows the buffer, keeping the buffered 'b'
    EXPECT_EQ(in.read(), 'b');
    EXPECT_EQ(in.read(), 'c');
    // Sent only now, so that another fill has to happen while the mark is set.
    send("de");
    EXPECT_EQ(in.read(), 'd');
    in.reset();
    std::string again;
    for (int i = 0; i < 4; i++) again += (char)in.read();
    EXPECT_EQ(again, "bcde");
}

TEST_F(Stream, BulkReadTakesBufferedBytesFirst) {
    BufferedInputStream in(pair[0], 8);
    send("0123456789");
    // This first read fills the buffer with "01234567". Seven bytes remain for the bulk read, and
    // "89" is still in the socket.
    EXPECT_EQ(in.read(), '0');
    char buf[32];
    int32_t n = in.read(buf, sizeof buf);  // what the buffer holds, without blocking
    EXPECT_EQ(std::string(buf, (size_t)n), "1234567");
    n = in.read(buf, sizeof buf);  // large read goes to the descriptor directly
    EXPECT_EQ(std::string(buf, (size_t)n), "89");
    // The input is open but empty here, so a request for no bytes must return 0 without waiting.
    EXPECT_EQ(in.read(buf, 0), 0);
    endInput();
    EXPECT_EQ(in.read(buf, sizeof buf), -1);
}

}  // namespace
}  // namespace pyrelle
