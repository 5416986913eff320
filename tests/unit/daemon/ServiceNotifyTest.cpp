/*
 * Drives the static ServiceNotify functions through real environment variables and a real datagram
 * socket held by the same process. A case sets the variables, then calls init, then checks send or
 * watchdogMillis. init must run again after each change, because the settings it takes are shared
 * by the whole process and the variables are gone afterwards.
 */
#include "daemon/ServiceNotify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using pyrelle::ServiceNotify;

namespace {

// The service manager's end: a datagram socket at name (a leading @ makes
// it abstract).
class Manager {
public:
    explicit Manager(const std::string& name) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, name.data(), name.size());
        // A leading zero byte marks an abstract name, which has no file. A path may still have a
        // socket file from an earlier run, and bind would fail on it.
        if (name[0] == '@') a.sun_path[0] = '\0';
        else unlink(name.c_str());
        // The length covers just the bytes of name, since in an abstract address trailing zeros
        // would count as part of the name.
        bound = bind(fd, (struct sockaddr*)&a, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + name.size())) == 0;
        // The two second limit turns a message that never arrives into a failed comparison instead
        // of a hang.
        struct timeval t = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    ~Manager() { close(fd); }
    std::string receive() {
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, (size_t)n);
    }
    bool bound = false;

private:
    int fd;
};

TEST(ServiceNotifyTest, MessagesReachAPathOrAnAbstractSocketAndTheEnvironmentIsCleared) {
    std::string path = "/tmp/pyrelle-notify-test-" + std::to_string(getpid());
    std::string abstract = "@pyrelle-notify-test-" + std::to_string(getpid());
    for (const std::string& name : {path, abstract}) {
        Manager manager(name);
        ASSERT_TRUE(manager.bound) << name;
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        ServiceNotify::init();
        EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);  // no child inherits it
        EXPECT_TRUE(ServiceNotify::send("READY=1\nSTATUS=Serving on port 1"));
        EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Serving on port 1") << name;
    }
    unlink(path.c_str());
}

TEST(ServiceNotifyTest, WithoutASocketNothingIsSentAndNoWatchdogRuns) {
    struct Case {
        const char* socket;
        const char* usec;
        bool ownPid;
        int millis;
    };
    // The interval is in microseconds: 400000 halved is 200000, or 200 milliseconds.
    const Case cases[] = {
        {nullptr, "400000", true, 0},          // not under a service manager
        {"relative/path", "400000", true, 0},  // neither a path nor abstract
        {"@pyrelle-wd", "400000", true, 200},  // half the interval
        {"@pyrelle-wd", "400000", false, 0},   // another process's watchdog
        {"@pyrelle-wd", "0", true, 0},
        {"@pyrelle-wd", "junk", true, 0},
    };
    for (const Case& c : cases) {
        if (c.socket) setenv("NOTIFY_SOCKET", c.socket, 1);
        else unsetenv("NOTIFY_SOCKET");
        setenv("WATCHDOG_USEC", c.usec, 1);
        setenv("WATCHDOG_PID", std::to_string(c.ownPid ? getpid() : getpid() + 1).c_str(), 1);
        ServiceNotify::init();
        EXPECT_EQ(ServiceNotify::watchdogMillis(), c.millis) << (c.socket ? c.socket : "-") << " " << c.usec;
        EXPECT_EQ(getenv("WATCHDOG_USEC"), nullptr);
        // No socket is bound to the abstract name here, so send is tried only where it must
        // refuse.
        if (c.socket == nullptr || c.socket[0] == 'r') {
            EXPECT_FALSE(ServiceNotify::send("READY=1"));
        }
    }
}

}  // namespace
