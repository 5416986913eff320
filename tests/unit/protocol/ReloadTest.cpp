/*
 * Checks when a requested configuration reload takes effect: at once with nobody connected,
 * otherwise when the last open connection ends. The tests write the configuration files, call
 * requestReload() and read the outcome from the global config and accounts, which stay changed
 * afterwards. TestWire objects stand for the connections, so their scopes decide when a waiting
 * reload runs.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "accounts/Accounts.h"
#include "config/Config.h"
#include "daemon/Connections.h"
#include "TestWire.h"

namespace pyrelle {
namespace {

std::string testDir() {
    const char* dir = getenv("ProtocolTestDir");
    return dir != nullptr ? dir : ".";
}

void writeConfig(int maxCopies) {
    std::string dir = testDir();
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a reload reads it.
    std::ofstream(dir + "/config") << "logDir = " << dir << "/log\n"
                                   << "spoolDir = " << dir << "/spool\n"
                                   << "homeDir = " << dir << "/home\n"
                                   << "simulation = on\n"
                                   << "maxCopies = " << maxCopies << "\n";
    // The identity check of a reload wants the ids we run with.
    std::ofstream(dir + "/config-root") << "user = " << getpwuid(geteuid())->pw_name << "\n"
                                        << "group = " << getgrgid(getegid())->gr_name << "\n";
}

TEST(DeferredReload, WaitsForTheLastNativeConnection) {
    writeConfig(4);
    requestReload();  // nobody connected: at once
    EXPECT_EQ(config.getMaxCopies(), 4);
    EXPECT_FALSE(Connections::isReloadPending());

    // From here the file says 6 while the running configuration keeps 4, which shows whether the
    // reload has happened.
    writeConfig(6);
    {
        TestWire first;
        {
            TestWire second;
            requestReload();
            EXPECT_TRUE(Connections::isReloadPending());
            EXPECT_EQ(config.getMaxCopies(), 4);
        }
        // One connection is still open: the reload still waits.
        EXPECT_TRUE(Connections::isReloadPending());
        EXPECT_EQ(config.getMaxCopies(), 4);
        // The connection that is open still sees the old setting.
        EXPECT_EQ(first.command("setCopies 5"), "ERR missing or invalid argument\n");
    }
    // The destructor of first ended the last connection, and the waiting reload ran with it.
    EXPECT_FALSE(Connections::isReloadPending());
    EXPECT_EQ(config.getMaxCopies(), 6);

    TestWire later;
    EXPECT_EQ(later.command("setCopies 5"), "OK \n");
}

TEST(DeferredReload, ApplyingTheConfigurationMakesTheAccounts) {
    writeConfig(4);
    // Cleared first, so that a pointer found afterwards can only come from the reload.
    delete accounts;
    accounts = nullptr;
    requestReload();
    if (config.getProblemLevel() <= 99) {
        EXPECT_NE(accounts, nullptr);
    } else {
        EXPECT_EQ(accounts, nullptr) << config.getProblemMessage().cstr();
    }
}

}  // namespace
}  // namespace pyrelle
