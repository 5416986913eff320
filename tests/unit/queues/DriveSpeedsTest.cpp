// The measured speeds: the fit of the samples, the default before the first
// measure, the file that keeps them and what its reader refuses.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "queues/DriveSpeeds.h"
#include "TestFiles.h"

namespace pyrelle {
namespace {

using S = DriveSpeeds::Sample;

int countEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

TEST(DriveSpeedsTest, FitsTheSamples) {
    struct Case {
        const char* what;
        std::vector<S> samples;
        int64_t bytes;
        double seconds;
    } cases[] = {
        {"no sample", {}, 1000, -1},
        {"one sample scales with the size", {{1000, 10}}, 3000, 30},
        {"equal sizes: their mean", {{1000, 10}, {1000, 14}}, 2000, 24},
        // 2 s fixed and 1 s per 100 bytes, exactly.
        {"a line through different sizes", {{100, 3}, {300, 5}, {500, 7}}, 1000, 12},
        // A line with a negative fixed part says nothing; the proportion does.
        {"no negative fixed part", {{100, 1}, {1000, 20}}, 1100, 21},
        {"sizes too close for a line", {{1000, 10}, {1200, 14}}, 2200, 24},
        {"a job of nothing", {{0, 4}}, 0, 4},
    };
    for (const Case& c : cases) EXPECT_NEAR(DriveSpeeds::fit(c.samples, c.bytes), c.seconds, 1e-6) << c.what;
}

TEST(DriveSpeedsTest, DefaultIsAQuarterOfTheRatedSpeedAtLeastOneX) {
    DriveSpeeds speeds;
    EXPECT_NEAR(speeds.estimate("D", "CD-R", 153600 * 12, 48), 1, 1e-9);
    EXPECT_NEAR(speeds.estimate("D", "CD-R", 153600 * 12, 2), 12, 1e-9);
    EXPECT_NEAR(speeds.estimate("D", "DVD+R", 1385000 * 8, 16), 2, 1e-9);
    EXPECT_NEAR(speeds.estimate("D", "DVD+R", 1385000, 0), 1, 1e-9);
    // Blu-ray's 1x is about three DVD 1x; a BD-R counted at DVD speed would be predicted 3x too long.
    EXPECT_NEAR(speeds.estimate("D", "BD-R", 4495500 * 4, 8), 2, 1e-9);
    EXPECT_GT(DriveSpeeds::capacity("BD-R"), 5 * DriveSpeeds::capacity("DVD+R"));
    EXPECT_GT(DriveSpeeds::capacity("DVD+R-DL"), DriveSpeeds::capacity("DVD+R"));
    speeds.record("D", "CD-R", 1000000, 5);
    EXPECT_NEAR(speeds.estimate("D", "CD-R", 2000000, 48), 10, 1e-9);
    // Another medium or model keeps its default.
    EXPECT_NEAR(speeds.estimate("D", "CD-RW", 153600 * 12, 48), 1, 1e-9);
    EXPECT_NEAR(speeds.estimate("E", "CD-R", 153600 * 12, 48), 1, 1e-9);
}

TEST(DriveSpeedsTest, TheFileKeepsTheLastSamplesAcrossARestart) {
    ScratchDir dir("pyrelle-speeds");
    std::string path = dir / "speeds";
    {
        DriveSpeeds speeds;
        speeds.useFile(path);
        // A drive name with a tab cannot split the record.
        for (int i = 1; i <= DriveSpeeds::SAMPLES + 2; i++) speeds.record("PYRELLE\t52MAX", "CD-R", 1000, i);
        speeds.record("PYRELLE DVD", "DVD+R", 5000, 2.5);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    DriveSpeeds again;
    again.useFile(path);
    // The oldest two are gone: seconds 3 to 10, mean 6.5.
    EXPECT_NEAR(again.estimate("PYRELLE 52MAX", "CD-R", 1000, 48), 6.5, 1e-9);
    EXPECT_NEAR(again.estimate("PYRELLE DVD", "DVD+R", 10000, 16), 5, 1e-9);
    EXPECT_EQ(DriveSpeeds::parse(readText(path)).size(), 2u);
    // Nothing but the file is left in the directory.
    EXPECT_EQ(countEntries(dir.path), 1);
}

TEST(DriveSpeedsTest, ServersSharingTheFileKeepEachOthersMeasures) {
    ScratchDir dir("pyrelle-speeds");
    std::string path = dir / "speeds";
    // Two servers that read the file before either wrote.
    DriveSpeeds one, two;
    one.useFile(path);
    two.useFile(path);
    one.record("A", "CD-R", 1000, 4);
    two.record("B", "DVD+R", 1000, 8);
    one.record("A", "CD-R", 1000, 6);
    auto kept = DriveSpeeds::parse(readText(path));
    ASSERT_EQ(kept.size(), 2u) << readText(path);
    EXPECT_EQ(kept["A\tCD-R"].size(), 2u);
    EXPECT_EQ(kept["B\tDVD+R"].size(), 1u);
    // The writer learnt the other's measure too.
    EXPECT_NEAR(one.estimate("B", "DVD+R", 1000, 16), 8, 1e-9);

    // Threads of both at once: every measure reaches the file.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            DriveSpeeds& speeds = t % 2 == 0 ? one : two;
            for (int i = 0; i < 5; i++) speeds.record("T" + std::to_string(t), "BD-R", 1000, 1 + i);
        });
    }
    for (std::thread& t : threads) t.join();
    kept = DriveSpeeds::parse(readText(path));
    for (int t = 0; t < 8; t++) EXPECT_EQ(kept["T" + std::to_string(t) + "\tBD-R"].size(), 5u) << t;
    EXPECT_EQ(kept["A\tCD-R"].size(), 2u);
    EXPECT_EQ(countEntries(dir.path), 1);
}

TEST(DriveSpeedsTest, ALinkInPlaceOfTheFileIsNotFollowed) {
    ScratchDir dir("pyrelle-speeds");
    writeText(dir / "other", "D\tCD-R\t1000\t99\n");
    ASSERT_EQ(symlink((dir / "other").c_str(), (dir / "speeds").c_str()), 0);
    DriveSpeeds speeds;
    speeds.useFile(dir / "speeds");
    EXPECT_NEAR(speeds.estimate("D", "CD-R", 153600 * 12, 48), 1, 1e-9);
    // The same file read plainly is taken.
    DriveSpeeds plain;
    plain.useFile(dir / "other");
    EXPECT_NEAR(plain.estimate("D", "CD-R", 1000, 48), 99, 1e-9);
}

TEST(DriveSpeedsTest, ParseSkipsLinesOfAnyOtherShape) {
    auto samples = DriveSpeeds::parse(
        "# comment\n"
        "D\tCD-R\t1000\t2.5\n"
        "D\tCD-R\t1000\n"
        "D\tCD-R\t-5\t2\n"
        "D\tCD-R\t1000\t0\n"
        "D\tCD-R\t1000\tnan\n"
        "D\tCD-R\t1000\t2x\n"
        "\tCD-R\t1000\t2\n"
        "D\tCD-R\t1000\t2\textra\n"
        "D\tDVD-R\t99999999999999999999\t2\n"
        "E\tDVD-R\t7\t1e3");
    ASSERT_EQ(samples.size(), 2u);
    ASSERT_EQ(samples["D\tCD-R"].size(), 1u);
    EXPECT_EQ(samples["D\tCD-R"][0].bytes, 1000);
    EXPECT_EQ(samples["D\tCD-R"][0].seconds, 2.5);
    EXPECT_EQ(samples["E\tDVD-R"][0].seconds, 1000);
}

}  // namespace
}  // namespace pyrelle
