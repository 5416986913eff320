/*
 * Tests the rules that decide whether a caller may have a device prepared, and how IDE drives are
 * lettered and listed. The caller and drive checks answer with a reason, and an empty text means
 * yes. The listing test needs no real drives: it builds a small directory tree in the shape of the
 * proc one and passes its root.
 */
#include "LiftRules.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace pyrelle::lift;

TEST(LiftRules, PrepareDecisions)
{
    static const struct {
        bool block;
        unsigned major, minor;
        const char* ideMedia;
        uid_t requested, real;
        bool allowed;
    } cases[] = {
        {true, 11, 0, "", 1000, 1000, true},         // SCSI CD-ROM
        {true, 11, 1, "", 1000, 1000, true},         // second SCSI CD-ROM
        {true, 11, 0, "", 0, 1000, false},           // another uid (root)
        {true, 11, 0, "", 1001, 1000, false},        // another uid
        {false, 11, 0, "", 1000, 1000, false},       // character device with the same numbers
        {true, 8, 0, "", 1000, 1000, false},         // SCSI disk
        {true, 22, 0, "cdrom", 1000, 1000, true},    // hdc, a CD drive
        {true, 22, 64, "cdrom", 1000, 1000, true},   // hdd
        {true, 3, 0, "disk", 1000, 1000, false},     // hda, a hard disk
        {true, 3, 1, "cdrom", 1000, 1000, false},    // a partition number
        {true, 22, 0, "", 1000, 1000, false},        // IDE device of unknown media
        {true, 7, 0, "", 1000, 1000, false},         // loop device
    };
    for (const auto& c : cases) {
        DeviceFacts f;
        f.isBlockDevice = c.block;
        f.major = c.major;
        f.minor = c.minor;
        f.ideMedia = c.ideMedia;
        // The uids are judged first and the drive only if they pass, so uid 0 asked for by 1000 is
        // refused although 11,0 is a CD-ROM.
        std::string why = checkCaller(c.requested, c.real);
        if (why.empty())
            why = opticalDriveProblem(f);
        EXPECT_EQ(why.empty(), c.allowed) << c.major << "," << c.minor << " uid " << c.requested << ": " << why;
    }
}

// An IDE major carries two drives, at minors 0 and 64. Major 22 is the second channel, so 22,0 is
// 'c'; major 91 is the tenth, so its second drive is the twentieth letter, 't'. A partition minor
// such as 65 or a foreign major gives 0.
TEST(LiftRules, IdeLetters)
{
    EXPECT_EQ(ideLetter(3, 0), 'a');
    EXPECT_EQ(ideLetter(3, 64), 'b');
    EXPECT_EQ(ideLetter(22, 0), 'c');
    EXPECT_EQ(ideLetter(91, 64), 't');
    EXPECT_EQ(ideLetter(3, 65), 0);
    EXPECT_EQ(ideLetter(11, 0), 0);
}

TEST(LiftRules, Uids)
{
    uid_t u;
    EXPECT_TRUE(parseUid("1000", u));
    EXPECT_EQ(u, 1000u);
    EXPECT_TRUE(parseUid("0", u));
    // 4294967295 fits in 32 bits but equals (uid_t)-1, which calls such as chown take as "leave
    // unchanged".
    for (const char* bad : {"", "-1", "+5", "12a", " 7", "4294967295", "99999999999"})
        EXPECT_FALSE(parseUid(bad, u)) << bad;
}

TEST(LiftRules, ListsIdeDevicesFromProc)
{
    char tmpl[] = "/tmp/pyrelift-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    auto put = [&](const std::string& dev, const char* media, const char* driver) {
        mkdir((root + "/" + dev).c_str(), 0700);
        std::ofstream(root + "/" + dev + "/media") << media << "\n";
        if (driver)
            std::ofstream(root + "/" + dev + "/driver") << driver << "\n";
    };
    put("hda", "disk", "ide-disk version 1.18");
    put("hdc", "cdrom", "ide-cdrom version 4.61");
    put("hdd", "cdrom", nullptr);
    std::vector<IdeDevice> list = listIdeDevices(root);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].device, "/dev/hda");
    EXPECT_EQ(list[0].driver, "ide-disk");
    EXPECT_EQ(list[1].device, "/dev/hdc");
    EXPECT_EQ(list[1].media, "cdrom");
    // The version text is dropped and "ide-cdrom" is reported as "ide-cd"; a drive without a
    // driver file, like hdd, gets "-".
    EXPECT_EQ(list[1].driver, "ide-cd");
    EXPECT_EQ(list[2].driver, "-");
    EXPECT_TRUE(listIdeDevices(root + "/missing").empty());
    EXPECT_EQ(std::system(("rm -rf " + root).c_str()), 0);
}
