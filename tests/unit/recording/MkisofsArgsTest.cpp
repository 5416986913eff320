/*
 * Checks the command line that MkisofsArgs::append builds from an ImageRequest, and what
 * MkisofsOutput reads from the lines the image builder prints. The argument tests fill a request,
 * let argsOf turn it into a plain vector through a Process that is not started, and look into that
 * vector by option name or position. The tests of boot images and large files make real files,
 * because those choices depend on sizes found on disk. The output tests feed one parser object
 * line after line, so its fields carry over from one expectation to the next.
 */
#include "recording/MkisofsArgs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestFiles.h"
#include "recording/MkisofsOutput.h"
#include "tools/Process.h"

namespace pyrelle {
namespace {

std::vector<std::string> argsOf(const ImageRequest& r) {
    Process p("mkisofs");
    MkisofsArgs::append(p, r);
    std::vector<std::string> out;
    // Argument 0 is the program name, so copying from 1 makes index 0 of the result the first
    // option.
    for (int i = 1; i < p.getArgCount(); i++) out.push_back(p.getArg(i));
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& a) {
    for (const auto& x : v) {
        if (x == a) return true;
    }
    return false;
}

// Gives the argument behind the first match. Writing the bound as i + 1 < v.size() keeps v[i + 1]
// in range and also holds for an empty vector, where v.size() - 1 would wrap round. An option that
// stands last gives "<missing>", just as an absent one does.
std::string after(const std::vector<std::string>& v, const std::string& a) {
    for (size_t i = 0; i + 1 < v.size(); i++) {
        if (v[i] == a) return v[i + 1];
    }
    return "<missing>";
}

// 14:05:09 on 2 March 2003, local time.
time_t march2003() {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so 103 and 2 are March 2003.
    t.tm_year = 103;
    t.tm_mon = 2;
    t.tm_mday = 2;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    // A negative value leaves it to mktime to find out whether daylight saving time applies; a
    // fixed 0 could move the hour in zones where it does.
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(MkisofsArgs, OptionsTextsAndOrder) {
    ImageRequest r;
    // The double space must not give an empty argument between the two options.
    r.mkisofsArgs = "-quiet  -cache-inodes";
    r.joliet = true;
    r.rockRidge = true;
    r.preparer = "Key: abc, Pyrelle Pro 2.6.3";
    r.account = "alice";
    r.organization = "Lab";
    // Neither directory exists. The default files are then left out of the list, while the data
    // directory still stands at its end as ".".
    r.dataDirectory = "/nonexistent";
    r.defaultFilesDir = "/nonexistent-defaults";
    r.now = march2003();
    std::vector<std::string> a = argsOf(r);
    std::vector<std::string> expected = {"-quiet", "-cache-inodes", "-joliet", "-follow-links",
                                         "-full-iso9660-filenames", "-rational-rock", "-verbose", "-gui",
                                         "-volid", "2003-03-02 14:05", "-p", "Key: abc, Pyrelle Pro 2.6.3",
                                         "-P", "20030302 14:05:09, User: alice, Org: Lab", "."};
    EXPECT_EQ(a, expected);
    EXPECT_FALSE(MkisofsArgs::separateStderr(r));  // medium unknown
    r.mediumType = "CD-R";
    EXPECT_TRUE(MkisofsArgs::separateStderr(r));
    // The medium is still CD-R, so this shows that writing on the fly is needed as well.
    r.imageOnTheFly = false;
    EXPECT_FALSE(MkisofsArgs::separateStderr(r));
}

TEST(MkisofsArgs, VolumeIdImageFileAndLongTexts) {
    ImageRequest r;
    r.hfs = true;
    r.now = march2003();
    r.imageOnTheFly = false;
    r.imageFile = "/spool/cdimage0.iso";
    r.preparer = std::string(200, 'p').c_str();
    r.account = std::string(200, 'u').c_str();
    std::vector<std::string> a = argsOf(r);
    // With HFS the time is written 14_05 instead of 14:05, as a colon separates path parts there.
    EXPECT_EQ(after(a, "-volid"), "2003-03-02 14_05");
    EXPECT_EQ(after(a, "-o"), "/spool/cdimage0.iso");
    EXPECT_TRUE(has(a, "-hfs"));
    // Both texts are cut to 128 characters. For -P the date and the "User: " label count towards
    // them, so fewer than 128 of the 200 letters remain.
    EXPECT_EQ(after(a, "-p").size(), 128u);
    EXPECT_EQ(after(a, "-P").size(), 128u);
    // Of these 40 characters the first 32 are kept: three runs of ten digits, then "01".
    r.volumeID = "0123456789012345678901234567890123456789";
    EXPECT_EQ(after(argsOf(r), "-volid"), "01234567890123456789012345678901");
}

TEST(MkisofsArgs, BootImageEmulationBySize) {
    ScratchDir dir("mkisofs-args");
    // The first three sizes are those of 1440, 1200 and 2880 KB floppies, which El Torito can
    // emulate without a further option. 2 MB matches none of them and is booted without emulation,
    // 20 MB as a hard disk. With -1 no file is made, which tests an image that cannot be found.
    static const struct {
        long long size;
        const char* extra;
    } cases[] = {{1474560, nullptr}, {1228800, nullptr}, {2949120, nullptr}, {2 * 1024 * 1024, "-no-emul-boot"},
                 {20 * 1024 * 1024, "-hard-disk-boot"}, {-1, "-no-emul-boot"}};
    for (const auto& c : cases) {
        std::string name = "boot/" + std::to_string(c.size) + ".img";
        if (c.size >= 0) {
            // From the second round on the directory exists and mkdir fails, which does no harm,
            // so its result is not looked at.
            mkdir((dir.path + "/boot").c_str(), 0700);
            writeText(dir.path + "/" + name, "");
            ASSERT_EQ(truncate((dir.path + "/" + name).c_str(), c.size), 0);
        }
        ImageRequest r;
        r.bootImage = name.c_str();
        r.dataDirectory = dir.path.c_str();
        std::vector<std::string> a = argsOf(r);
        ASSERT_GE(a.size(), 3u);
        EXPECT_EQ(a[0], "-eltorito-boot");
        EXPECT_EQ(a[1], name);
        // Where no emulation option is expected, the next general option, -follow-links, must come
        // straight after the image name.
        EXPECT_EQ(a[2], c.extra ? c.extra : "-follow-links") << c.size;
    }
}

TEST(MkisofsArgs, AppendingASessionAndTheDefaultFiles) {
    ScratchDir dir("mkisofs-defaults");
    ImageRequest r;
    r.mediumType = "CD-RW";
    r.lastSessionStart = 0;
    r.nextWritable = 11400;
    r.devArg = "0,0,0";
    // Both trailing slashes must be gone from the argument, which is compared with dir.path below.
    r.defaultFilesDir = (dir.path + "//").c_str();
    std::vector<std::string> a = argsOf(r);
    EXPECT_EQ(after(a, "-C"), "0,11400");
    EXPECT_EQ(after(a, "-M"), "0,0,0");
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[a.size() - 2], dir.path);
    EXPECT_EQ(a.back(), ".");
    // Hiding the old contents drops -M, which would merge the earlier session, but -C must stay so
    // that the new one is laid out for its place on the disc.
    r.hideContents = true;
    EXPECT_FALSE(has(argsOf(r), "-M"));
    EXPECT_TRUE(has(argsOf(r), "-C"));
    r.mediumType = "DVD+RW";
    EXPECT_FALSE(has(argsOf(r), "-C"));
    // Back to a medium that takes -C, so that the zero in nextWritable alone accounts for its
    // absence. A zero in lastSessionStart was valid above.
    r.mediumType = "CD-R";
    r.nextWritable = 0;
    EXPECT_FALSE(has(argsOf(r), "-C"));
}

// Sparse files: the sizes cost no disk.
TEST(MkisofsArgs, LargeFileFoundBelowLinksAndNotAtTheLimit) {
    ScratchDir dir("mkisofs-large");
    ScratchDir outside("mkisofs-large-outside");
    mkdir((dir / "deep").c_str(), 0700);
    writeText(dir / "deep/at-limit.bin", "");
    ASSERT_EQ(truncate((dir / "deep/at-limit.bin").c_str(), (off_t)MkisofsArgs::LARGEST_SINGLE_EXTENT), 0);
    writeText(dir / "small.txt", "x");
    // Links back up the tree are not followed round again.
    ASSERT_EQ(symlink("..", (dir / "deep/up").c_str()), 0);
    ASSERT_EQ(symlink(".", (dir / "deep/here").c_str()), 0);
    // A file of exactly the limit does not count, and the call must return in spite of the two
    // links that lead round in a circle.
    EXPECT_FALSE(MkisofsArgs::holdsLargeFile(dir.path.c_str()));

    // One byte more, behind a link to a directory: the image follows links.
    mkdir((outside / "d").c_str(), 0700);
    writeText(outside / "d/big.bin", "");
    ASSERT_EQ(truncate((outside / "d/big.bin").c_str(), (off_t)MkisofsArgs::LARGEST_SINGLE_EXTENT + 1), 0);
    ASSERT_EQ(symlink((outside / "d").c_str(), (dir / "deep/linked").c_str()), 0);
    EXPECT_TRUE(MkisofsArgs::holdsLargeFile(dir.path.c_str()));
    // A trailing slash changes nothing, and an empty or missing path simply holds no large file.
    EXPECT_TRUE(MkisofsArgs::holdsLargeFile((dir.path + "/").c_str()));
    EXPECT_FALSE(MkisofsArgs::holdsLargeFile(""));
    EXPECT_FALSE(MkisofsArgs::holdsLargeFile((dir / "missing").c_str()));
}

TEST(MkisofsArgs, LargeFilesAskForLevelThreeAndHfsPlus) {
    ImageRequest r;
    r.hfs = true;
    std::vector<std::string> plain = argsOf(r);
    EXPECT_TRUE(has(plain, "-hfs"));
    EXPECT_FALSE(has(plain, "-iso-level"));
    // The same request, now with large files: -hfsplus takes the place of -hfs and does not join
    // it.
    r.largeFiles = true;
    std::vector<std::string> large = argsOf(r);
    EXPECT_EQ(after(large, "-iso-level"), "3");
    EXPECT_TRUE(has(large, "-hfsplus"));
    EXPECT_FALSE(has(large, "-hfs"));
}

TEST(MkisofsOutput, SizeProgressAndWrittenExtents) {
    MkisofsOutput o;
    EXPECT_EQ(o.feed("Total extents scheduled to be written = 25299"), MkisofsOutput::OTHER);
    EXPECT_TRUE(o.sizeKnown);
    EXPECT_EQ(o.imageBlocks, 25299);
    EXPECT_EQ(o.feed("25299"), MkisofsOutput::OTHER);  // the bare number of -print-size
    EXPECT_EQ(o.feed(" 45.67% done, estimate finish Tue Nov 18 22:41:09 2008"), MkisofsOutput::PERCENT);
    EXPECT_DOUBLE_EQ(o.percent, 45.67);
    EXPECT_EQ(o.feed("12345 extents written (24 MB)"), MkisofsOutput::EXTENTS_WRITTEN);
    // An extent is 2 KB, so 12345 extents make 24690 KB.
    EXPECT_EQ(o.kbytes, 24690);
    EXPECT_EQ(o.feed("  1024 kbytes so far"), MkisofsOutput::KBYTES);
    EXPECT_EQ(o.kbytes, 2048);
    EXPECT_EQ(o.feed("Scanning ./deep"), MkisofsOutput::OTHER);
    EXPECT_EQ(o.feed(""), MkisofsOutput::OTHER);
}

// What xorrisofs 1.5 prints (its -print-size answer is the bare number).
TEST(MkisofsOutput, XorrisofsLines) {
    MkisofsOutput o;
    // No "Total extents" line came before, so here the bare number alone must set the size.
    EXPECT_EQ(o.feed("2150584"), MkisofsOutput::OTHER);
    EXPECT_TRUE(o.sizeKnown);
    EXPECT_EQ(o.imageBlocks, 2150584);
    EXPECT_EQ(o.feed("xorriso : UPDATE :  88.32% done"), MkisofsOutput::PERCENT);
    EXPECT_DOUBLE_EQ(o.percent, 88.32);
    // This line shares its prefix with the progress line above, so the prefix alone must not make
    // it a percentage.
    EXPECT_EQ(o.feed("xorriso : UPDATE :       2 files added in 0.1 seconds"), MkisofsOutput::OTHER);
    EXPECT_EQ(o.feed("ISO image produced: 2150584 sectors"), MkisofsOutput::OTHER);
    EXPECT_EQ(o.feed("Written to medium : 2150584 sectors at LBA 0"), MkisofsOutput::EXTENTS_WRITTEN);
    EXPECT_EQ(o.kbytes, 4301168);
}

}  // namespace
}  // namespace pyrelle
