// The waits on a real connection object: the rank hint reaches the client,
// and a command sent meanwhile cancels the wait and is kept for execution.
#include "protocol/ServerWaiter.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "protocol/ServerPro.h"
#include "queues/Reservation.h"
#include "queues/WriterQueues.h"
#include "queues/WriterStatus.h"

namespace pyrelle {
namespace {

// Polls with no timeout, so it returns what has already arrived and does not block when there is
// nothing, as in the test that expects no output.
std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, (size_t)n);
    }
    return out;
}

// Gives each test a connection with the test as its client, and a single drive that writes CD-R at
// 8x. The device table, queues and drive states are global, so SetUp fills them anew and TearDown
// removes the queues and the drive.
class ServerWaiterTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        client = fds[0];
        server = new ServerPro(fds[1]);
        deviceTable.setDeviceCount(1);
        deviceTable.getDevice(0).clear();
        deviceTable.getDevice(0).speedCDR = 8;
        // Comes after the device entry is filled in, as the queues are built for the drives in the
        // table.
        WriterQueues::rebuild();
        writerStatus[0].state = 0;
    }
    void TearDown() override {
        delete server;
        close(client);
        delete writerQueues;
        // Later tests in the process then find no queues instead of a dangling pointer.
        writerQueues = nullptr;
        deviceTable.setDeviceCount(0);
    }
    int client = -1;
    ServerPro* server = nullptr;
};

TEST_F(ServerWaiterTest, AnotherCommandCancelsTheWaitForAWriter) {
    ServerWaiter waiter(*server);
    EXPECT_EQ(server->connectionNumber, waiter.connectionNumber());
    int32_t number = server->connectionNumber;
    // This entry never leaves, so our number stays at rank 1 and only a cancel can end the wait.
    writerQueues->enqueue(number + 1000, "CD-R", 1);  // somebody else holds the drive
    writerQueues->enqueue(number, "CD-R", 1);
    // Sent before the wait starts, so the command is already in the socket when the wait first
    // looks for input.
    ASSERT_EQ(13, write(client, "listSessions\n", 13));
    std::string failure;
    try {
        reserveDevice(waiter, number);
    } catch (Exception* e) {
        // The exception is thrown as a pointer, so the catcher deletes it after copying the
        // message.
        failure = e->message.cstr();
        delete e;
    }
    EXPECT_EQ("waiting for writer cancelled", failure);
    // The line that cancelled the wait is kept whole, newline included, for the next command to be
    // read.
    EXPECT_TRUE(server->linePending);
    EXPECT_STREQ("listSessions\n", server->lineStr);
    EXPECT_NE(std::string::npos, drain(client).find("HINT rank 1\n"));
    // The cancelled wait has assigned no drive to the connection.
    EXPECT_EQ(-1, server->writerIndex);
}

TEST_F(ServerWaiterTest, AtTheHeadTheDriveIsReservedForTheConnection) {
    ServerWaiter waiter(*server);
    int32_t number = server->connectionNumber;
    writerQueues->enqueue(number, "CD-R", 8);
    server->user = "alice";
    server->peerName = "127.0.0.1";
    EXPECT_EQ(0, reserveDevice(waiter, number));
    EXPECT_EQ(0, server->writerIndex);
    // A copy: the page that shows it needs nothing of the connection.
    EXPECT_EQ("alice", writerStatus[0].getHolder().user);
    EXPECT_EQ("127.0.0.1", writerStatus[0].getHolder().host);  // no system word sent
    EXPECT_EQ(WriterStatusEntry::RESERVED, (int32_t)writerStatus[0].state);
    // Given back by drive index and connection number; the state must return to FREE for others.
    releaseDevice(0, number);
    EXPECT_EQ(WriterStatusEntry::FREE, (int32_t)writerStatus[0].state);
    EXPECT_EQ("", drain(client));  // no wait, no hint
}

}  // namespace
}  // namespace pyrelle
