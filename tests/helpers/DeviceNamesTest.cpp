/*
 * Checks that a device name, written as a comma-separated address or as a device file, leads to
 * the right index in a list of drives, and to -1 when it fits none.
 */
#include "DeviceNames.h"
#include "SimStore.h"

#include <gtest/gtest.h>

using namespace pyrelle::sim;

TEST(DeviceNames, ResolvesAddressesAndDeviceFiles)
{
    std::vector<Drive> drives = {SimStore::makeDrive(0, "cd"), SimStore::makeDrive(1, "dvd")};
    // Drive 1 leaves its default address 0,1,0, so that name must now fail: addresses are matched,
    // not positions.
    drives[1].address = "1,3,0";
    static const struct {
        const char* name;
        int index;
    } cases[] = {
        {"0,0,0", 0},       {"ATAPI:0,0,0", 0}, {"1,3,0", 1},     {" 1, 3, 0", 1},   {"/dev/scd1", 1},
        {"/dev/sr0", 0},    {"/dev/scd2", -1},  {"0,1,0", -1},    {"0,0", -1},       {"0,0,0,0", -1},
        {"/dev/scd", -1},   {"/dev/scd1x", -1}, {"a,b,c", -1},    {"", -1},          {"/dev/hdc", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveDrive(c.name, drives), c.index) << c.name;
}

TEST(DeviceNames, DeviceFileIndex)
{
    EXPECT_EQ(deviceFileIndex("/dev/scd0"), 0);
    EXPECT_EQ(deviceFileIndex("/dev/sr12"), 12);
    EXPECT_EQ(deviceFileIndex("/dev/sg0"), -1);
    EXPECT_EQ(deviceFileIndex("/dev/sr-1"), -1);
    EXPECT_EQ(deviceFileOf(3), "/dev/scd3");
}
