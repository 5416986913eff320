/*
 * Checks the values a connection's burn options and disc facts return to on reset, and how the
 * writers in the device table decide which DVD media are announced and accepted. The reset tests
 * work on plain objects. The media tests share the global deviceTable, which their fixture fills
 * with two writers and afterwards clears, and they read it directly or through a server on a
 * TestWire. The DVDSupport setting is overridden for single cases on top of that table.
 */
#include <gtest/gtest.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "protocol/BurnOptions.h"
#include "recording/DiscInfo.h"
#include "protocol/DVDplusRW.h"
#include "TestWire.h"

namespace pyrelle {
namespace {

TEST(BurnOptions, ResetDependsOnTheProtocol) {
    BurnOptions o;
    EXPECT_EQ(o.protocol, 1);
    EXPECT_TRUE(o.closeCD && o.joliet && o.rockRidge);
    // The protocol has to be set before reset, which reads it: closeCD, joliet and rockRidge start
    // on under protocol 1 but come back off under protocol 2.
    o.protocol = 2;
    o.copies = 5;
    o.speed = 8;
    o.verify = o.dao = o.hfs = o.burnOffline = o.rejectEmptyCD = true;
    o.medium = "DVD+R";
    o.acceptKey = "k";
    o.writeProtection = "k";
    o.volumeID = "v";
    o.bootImage = "b";
    o.reset();
    EXPECT_EQ(o.protocol, 2);  // kept
    EXPECT_FALSE(o.closeCD || o.joliet || o.rockRidge);
    EXPECT_FALSE(o.verify || o.dao || o.hfs || o.burnOffline || o.rejectEmptyCD);
    EXPECT_EQ(o.copies, 1);
    EXPECT_EQ(o.speed, 0);
    for (const String* s : {&o.medium, &o.acceptKey, &o.writeProtection, &o.volumeID, &o.bootImage}) {
        EXPECT_EQ(s->length(), 0);
    }
}

TEST(DiscInfo, ResetGivesTheInitialFacts) {
    DiscInfo d;
    d.mediumType = "DVD+RW";
    d.manufacturerIndex = 12;
    d.sectorSize = 2352;
    d.isBlank = 1;
    d.lastSessionStart = 100;
    d.preparerID = "Key: x, y";
    d.reset();
    // -1 means not yet known, as distinct from the 1 that a blank disc gets.
    EXPECT_EQ(d.isBlank, -1);
    EXPECT_EQ(d.manufacturerIndex, -2);
    EXPECT_EQ(d.sectorSize, 2048);
    EXPECT_EQ(d.speed, 1);
    EXPECT_EQ(d.lastSessionStart, -1);
    EXPECT_EQ(d.nextWritable, -1);
    EXPECT_STREQ(d.mediumType.cstr(), "CD-R");
    EXPECT_EQ(d.preparerID.length(), 0);
    EXPECT_EQ(d.blocksTotal + d.blocksCurrent + d.blocksRemaining + d.imageBlocks, 0);
}

// Two writers in the table: a CD writer and a DVD writer without DVD+RW.
class MediaTest : public testing::Test {
protected:
    void SetUp() override {
        savedCount = deviceTable.getDeviceCount();
        deviceTable.setDeviceCount(2);
        DeviceEntry& cd = deviceTable.getDevice(0);
        cd.clear();
        cd.speedCDR = 8;
        DeviceEntry& dvd = deviceTable.getDevice(1);
        // Neither entry gets a DVD+RW speed, which is what makes CheckMediumSupport refuse that
        // medium.
        dvd.clear();
        dvd.speedDVDR = 4;
        dvd.speedDVDRW = 2;
        dvd.speedDVDPlusR = 4;
    }
    void TearDown() override {
        deviceTable.getDevice(0).clear();
        deviceTable.getDevice(1).clear();
        deviceTable.setDeviceCount(savedCount);
    }
    int savedCount;
};

TEST_F(MediaTest, SupportedMediaListWritersInTableOrder) {
    // The caller owns the returned String and deletes it. The CD writer adds no word, since its
    // CD-R speed is not a DVD medium.
    String* media = getSupportedMedia();
    EXPECT_STREQ(media->cstr(), "DVD-R DVD-RW DVD+R");
    delete media;
    deviceTable.getDevice(0).speedDVDR = 1;
    media = getSupportedMedia();
    EXPECT_STREQ(media->cstr(), "DVD-R DVD-R DVD-RW DVD+R");  // once per writer
    delete media;
    deviceTable.setDeviceCount(0);
    // An empty table gives an empty string, not a null pointer.
    media = getSupportedMedia();
    EXPECT_STREQ(media->cstr(), "");
    delete media;
    // TearDown clears entries 0 and 1, so the count goes back to two first.
    deviceTable.setDeviceCount(2);
}

TEST_F(MediaTest, CheckMediumSupport) {
    TestWire wire;
    static const struct {
        const char* medium;
        bool dvdSupport;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"DVD-R", true, nullptr},
        {"DVD+R", true, nullptr},
        {"DVD-RW", true, nullptr},
        {"DVD+RW", true, "No DVD+RW writer available!"},
        {"R", true, "No R writer available!"},  // words, not pieces of words
        {"DVD", true, "No DVD writer available!"},
        {"DVD-R", false, "DVD-R support disabled!"},
    };
    for (const auto& c : cases) {
        // With support off, DVD-R is refused as disabled although the second writer could burn it.
        ItemOverride dvd("DVDSupport", c.dvdSupport ? "on" : "off");
        try {
            wire.server->checkMediumSupport(c.medium);
            // Reached only if nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, nullptr) << c.medium;
        } catch (Exception* e) {
            ASSERT_NE(c.error, nullptr) << c.medium << ": " << e->message.cstr();
            EXPECT_STREQ(e->message.cstr(), c.error);
            delete e;
        }
    }
}

TEST_F(MediaTest, GreetingAnnouncesTheDVDMedia) {
    TestWire wire;
    wire.server->sendFeatures();
    std::string out = wire.received();
    EXPECT_NE(out.find("HINT DVD-R DVD-RW DVD+R\n"), std::string::npos) << out;
    {
        // The second greeting goes over the same connection, so the setting is read at each call
        // and not kept from the first.
        ItemOverride dvd("DVDSupport", "off");
        wire.server->sendFeatures();
        out = wire.received();
        EXPECT_EQ(out.find("DVD"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace pyrelle
