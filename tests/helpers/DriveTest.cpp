/*
 * Checks the simulated drive's state: that it survives being written as text and read back, that
 * broken text is refused with a reason, where the next session may start on a CD or DVD, and how
 * injected faults run out. Each test builds its own drives, so none depends on another.
 */
#include "Drive.h"
#include "SimStore.h"

#include <gtest/gtest.h>

using namespace pyrelle::sim;

TEST(Drive, StateSurvivesSerialisation)
{
    Drive d = SimStore::makeDrive(1, "dvd");
    d.trayOpen = true;
    d.medium = "DVD-RW";
    d.closed = true;
    d.formatted = true;
    d.tracks = {{1, 1, 0, 1644, false}, {2, 2, 13044, 300, true}};
    d.faults = {{"write-error", 2}, {"no-disc", -1}};
    ASSERT_TRUE(parseWriteSpeeds("2.4,8,4", d.writeSpeeds));
    Drive back;
    std::string error;
    ASSERT_TRUE(Drive::parse(d.serialize(), back, error)) << error;
    EXPECT_EQ(back.address, "0,1,0");
    EXPECT_EQ(back.product, d.product);
    EXPECT_EQ(back.writes, d.writes);
    EXPECT_TRUE(back.trayOpen);
    EXPECT_EQ(back.medium, "DVD-RW");
    EXPECT_TRUE(back.closed);
    EXPECT_TRUE(back.formatted);
    ASSERT_EQ(back.tracks.size(), 2u);
    EXPECT_EQ(back.tracks[1].start, 13044u);
    EXPECT_TRUE(back.tracks[1].audio);
    EXPECT_EQ(back.faults, d.faults);
    // Given as 2.4, 8, 4, the speeds are expected fastest first, so the order of input is not
    // kept.
    EXPECT_EQ(back.writeSpeeds, (std::vector<double>{8, 4, 2.4}));
}

TEST(Drive, MalformedStateIsRejected)
{
    static const char* const bad[] = {"medium=Floppy\n", "track=1,1,0,abc,data\n", "track=1,1,0,10,video\n",
                                      "track=1,1,-5,10,data\n", "fault=write-error\n", "no equals sign\n",
                                      "writeSpeeds=fast\n", "writeSpeeds=4,0\n", "writeSpeeds=\n"};
    for (const char* text : bad) {
        Drive d;
        std::string error;
        EXPECT_FALSE(Drive::parse(text, d, error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

TEST(Drive, SessionGeometry)
{
    Drive cd = SimStore::makeDrive(0, "cd");
    cd.medium = "CD-R";
    EXPECT_TRUE(cd.blank());
    EXPECT_EQ(cd.nextWritable(), 0u);
    cd.tracks.push_back({1, 1, 0, 1644, false});
    // After the first session come its lead-out and the next lead-in.
    EXPECT_EQ(cd.nextWritable(), 1644u + kFirstSessionGap);
    cd.tracks.push_back({2, 2, 13044, 178, false});
    EXPECT_EQ(cd.lastSessionStart(), 13044u);
    // With a second track the start is counted from that track's end, 13044 + 178 = 13222, and the
    // later gap is added instead of the first one.
    EXPECT_EQ(cd.nextWritable(), 13044u + 178 + kLaterSessionGap);
    EXPECT_EQ(cd.capacity(), kCdBlocks);

    Drive dvd = SimStore::makeDrive(1, "dvd");
    dvd.medium = "DVD+R";
    dvd.tracks.push_back({1, 1, 0, 1644, false});
    // 1644 blocks fill 102 groups of 16 and part of another, so the start rounds up to 103 * 16 =
    // 1648, with no session gap.
    EXPECT_EQ(dvd.nextWritable(), 1648u);  // next 16-block ECC boundary
    EXPECT_EQ(dvd.capacity(), kDvdBlocks);
}

TEST(Drive, FaultsCountDown)
{
    Drive d;
    d.faults["becoming-ready"] = 2;
    // A count of -1 is not used up by takeFault(), unlike the 2 above.
    d.faults["no-disc"] = -1;
    EXPECT_TRUE(d.takeFault("becoming-ready"));
    EXPECT_TRUE(d.takeFault("becoming-ready"));
    EXPECT_FALSE(d.takeFault("becoming-ready"));
    EXPECT_FALSE(d.hasFault("becoming-ready"));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(d.takeFault("no-disc"));
    EXPECT_FALSE(d.takeFault("write-error"));
}
