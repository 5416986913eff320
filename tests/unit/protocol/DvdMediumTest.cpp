// The DVD medium check of a connection against the simulation kit's
// dvd+rw-mediainfo: the medium found decides, not the medium asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "protocol/ServerPro.h"
#include "TestWire.h"

namespace pyrelle {
namespace {

const std::string helpers = PYRELLE_HELPERS_BIN;

// Runs one simulator command through the shell and returns its output, with stderr merged in. The
// exit status is dropped, so a failed command shows only in the text, and a failed popen gives an
// empty string. pclose waits for the child, so the simulated drive has changed by the time this
// returns.
std::string sim(const std::string& args) {
    std::string command = helpers + "/pyrelle-sim " + args + " 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buffer[512];
    while (p != nullptr && fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    if (p != nullptr) pclose(p);
    return out;
}

class DvdMediumTest : public testing::Test {
protected:
    void SetUp() override {
        std::string dir = std::string(getenv("ProtocolTestDir")) + "/dvdsim";
        // Set before the first sim call, because child processes inherit the environment: the
        // kit's tools and the simulator must work on the same directory.
        setenv("PYRELLE_SIM_DIR", dir.c_str(), 1);
        sim("create dvd");
        saved = deviceTable.getDeviceCount();
        deviceTable.setDeviceCount(1);
        DeviceEntry& d = deviceTable.getDevice(0);
        d.clear();
        d.devArg = "0,0,0";
        d.rawDevice = "/dev/scd0";
        // Only the DVD+RW speed is given, yet the tests below expect DVD-RW, DVD+R and CD-RW discs
        // to be accepted too, so acceptance does not hinge on a speed for each medium.
        d.speedDVDPlusRW = 4;
    }
    void TearDown() override {
        deviceTable.getDevice(0).clear();
        deviceTable.setDeviceCount(saved);
    }
    int saved;
    // A real inquiry: the kit's dvd+rw-mediainfo and cdrecord stand in for
    // the tools of a machine with a drive.
    ItemOverride simulation{"simulation", "off"};
    // As members, the overrides are constructed before SetUp and destroyed after TearDown, in
    // reverse order.
    ItemOverride mediainfo{"dvd+rw-mediainfoPath", (helpers + "/dvd+rw-mediainfo-dummy").c_str()};
    ItemOverride cdrecord{"cdrecordInternalPath", (helpers + "/cdrecord-dummy").c_str()};
    ItemOverride protection{"writeProtection", "off"};
    ItemOverride dvd{"DVDSupport", "on"};
};

TEST_F(DvdMediumTest, AnotherMediumIsNamedAndEjected) {
    sim("insert 0 DVD-R");
    TestWire wire;
    wire.server->writerIndex = 0;
    wire.server->options.medium = "DVD+RW";
    EXPECT_FALSE(wire.server->isMediumOK());
    EXPECT_EQ(wire.received(), "901 DVD-R\n901 DVD+RW expected, DVD-R found -> eject\n");
    // Asks the simulator itself, so the eject is proved by the state of the drive and not just by
    // the message sent to the client.
    EXPECT_NE(sim("status 0").find("tray open"), std::string::npos);
}

TEST_F(DvdMediumTest, TheMediumAskedForIsTakenWithItsBlankState) {
    static const struct {
        const char* insert;
        const char* medium;
        int blank;
    } cases[] = {
        {"insert 0 DVD+RW", "DVD+RW", 1},
        {"insert 0 DVD-RW", "DVD-RW", 1},
        {"insert 0 DVD+R", "DVD+R", 1},
    };
    for (const auto& c : cases) {
        sim(c.insert);
        TestWire wire;
        wire.server->writerIndex = 0;
        wire.server->options.medium = c.medium;
        // Starts from -1, the value DiscInfo::reset leaves, so the expected 1 can come only from
        // the check. An accepted medium sends the client nothing.
        wire.server->disc.isBlank = -1;
        EXPECT_TRUE(wire.server->isMediumOK()) << c.insert;
        EXPECT_STREQ(wire.server->disc.mediumType.cstr(), c.medium) << c.insert;
        EXPECT_EQ(wire.server->disc.isBlank, c.blank) << c.insert;
        EXPECT_EQ(wire.received(), "") << c.insert;
    }
}

// A CD-RW is found as such, by the DVD inquiry or, without it, by the disc's
// ATIP; a CD-R is not taken for one, but a CD-RW serves a CD-R asked for.
TEST_F(DvdMediumTest, ACdRwIsToldFromACdR) {
    static const struct {
        const char* dvdSupport;
        const char* insert;
        const char* asked;
        bool taken;
        const char* found;
    } cases[] = {
        {"on", "insert 0 CD-RW", "CD-RW", true, "CD-RW"},
        {"on", "insert 0 CD-R", "CD-RW", false, "CD-R"},
        {"on", "insert 0 CD-R", "CD-R", true, "CD-R"},
        {"on", "insert 0 CD-RW", "CD-R", true, "CD-RW"},
        {"off", "insert 0 CD-RW", "CD-RW", true, "CD-RW"},
        {"off", "insert 0 CD-R", "CD-RW", false, "CD-R"},
        {"off", "insert 0 CD-RW", "CD-R", true, "CD-RW"},
        {"on", "insert 0 CD-RW", "DVD+R", false, "CD-RW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dvdSupport) + " " + c.insert + " " + c.asked);
        // Lies over the fixture's "on" for one row. It is declared before the connection and so
        // outlives it.
        ItemOverride support{"DVDSupport", c.dvdSupport};
        sim(c.insert);
        TestWire wire;
        wire.server->writerIndex = 0;
        wire.server->options.medium = c.asked;
        EXPECT_EQ(c.taken, wire.server->isMediumOK());
        EXPECT_STREQ(wire.server->disc.mediumType.cstr(), c.found);
        // For a CD-R where a CD-RW was asked, the client reads "901 CD-R" and then "901 CD-RW
        // expected, CD-R found -> eject". The replies of accepted rows are not compared.
        if (!c.taken) {
            EXPECT_EQ(wire.received(), std::string("901 ") + c.found + "\n901 " + c.asked + " expected, " + c.found +
                                           " found -> eject\n");
        }
    }
}

TEST_F(DvdMediumTest, NoDiscChangesNothingAndIsRefusedWhenAMediumIsAsked) {
    // The disc is taken out before the tray is closed, so the inquiry meets a closed, empty drive.
    sim("remove 0");
    sim("close 0");
    TestWire wire;
    wire.server->writerIndex = 0;
    wire.server->options.medium = "DVD+R";
    wire.server->disc.mediumType = "CD-R";
    EXPECT_FALSE(wire.server->isMediumOK());
    EXPECT_STREQ(wire.server->disc.mediumType.cstr(), "CD-R");
}

}  // namespace
}  // namespace pyrelle
