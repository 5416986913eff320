/*
 * Checks SHA-256 sums and the Receipt that holds them: the manifest addTree collects from a
 * directory, the image size and digest taken from a helper's line, and the JSON and summary built
 * from both. The local digest function is the yardstick for file hashes; the first test pins it to
 * published values before comparing file and descriptor sums with it. The two line parsers run
 * through tables that set valid lines beside near misses, with a fresh Receipt for each line so
 * that no earlier result shows through.
 */
#include "recording/Receipt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/JsonWriter.h"
#include "base/Sha256.h"
#include "../support/TestFiles.h"

namespace pyrelle {
namespace {

std::string digest(const std::string& data) {
    Sha256 sum;
    sum.update(data.data(), data.size());
    return sum.hex();
}

TEST(Sha256, KnownDigestsOfTextsAndFiles) {
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Fed in pieces, and after hex() the digest starts over.
    Sha256 pieces;
    pieces.update("a", 1);
    pieces.update("bc", 2);
    EXPECT_EQ(pieces.hex(), digest("abc"));
    EXPECT_EQ(pieces.hex(), digest(""));

    ScratchDir dir("pyrelle-sha");
    std::string big(3 * 1024 * 1024 + 17, 'q');  // more than one read
    writeText(dir.path + "/f", big);
    std::string hex;
    uint64_t length = 0;
    ASSERT_TRUE(Sha256::ofFile((dir.path + "/f").c_str(), hex, length));
    EXPECT_EQ(length, big.size());
    EXPECT_EQ(hex, digest(big));
    EXPECT_FALSE(Sha256::ofFile((dir.path + "/missing").c_str(), hex, length));

    int fd = open((dir.path + "/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Reading starts at the descriptor's current position and moves it on, so calls in a row take
    // successive parts of the file.
    ASSERT_TRUE(Sha256::ofDescriptor(fd, 10, hex));
    EXPECT_EQ(hex, digest(big.substr(0, 10)));
    // The next bytes, then more than are left: an early end is no digest.
    ASSERT_TRUE(Sha256::ofDescriptor(fd, 5, hex));
    EXPECT_EQ(hex, digest(big.substr(10, 5)));
    // Fifteen bytes are used up by now, so a request for the full size runs past the end.
    EXPECT_FALSE(Sha256::ofDescriptor(fd, big.size(), hex));
    close(fd);
}

TEST(Receipt, ManifestOfATreeFollowsLinksButNotRoundAndIsSorted) {
    ScratchDir dir("pyrelle-receipt");
    const std::string root = dir.path + "/tree";
    mkdir(root.c_str(), 0700);
    mkdir((root + "/b").c_str(), 0700);
    mkdir((root + "/b/deep").c_str(), 0700);
    writeText(root + "/z.txt", "last");
    writeText(root + "/b/deep/data", std::string(70000, 'd'));
    // An empty file with a space in its name is still listed, with size 0 and the digest of no
    // data.
    writeText(root + "/a b.txt", "");
    writeText(dir.path + "/outside", "linked in");
    // The target lies outside the tree, yet its contents are listed under the name of the link.
    ASSERT_EQ(symlink((dir.path + "/outside").c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("..", (root + "/b/deep/up").c_str()), 0);  // back up the tree
    ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);

    Receipt r;
    r.addTree(root.c_str());
    struct Expected {
        const char* path;
        std::string data;
    };
    // Paths begin with a slash at the root of the tree. They are sorted by name: z.txt was written
    // first but comes last, and neither the link back up nor the dangling one has an entry.
    const Expected expected[] = {
        {"/a b.txt", ""}, {"/b/deep/data", std::string(70000, 'd')}, {"/link", "linked in"}, {"/z.txt", "last"}};
    // An assertion, because the loop below uses the same index for both arrays and must not run
    // past the expected ones.
    ASSERT_EQ(r.files.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < r.files.size(); i++) {
        EXPECT_EQ(r.files[i].path, expected[i].path);
        EXPECT_EQ(r.files[i].size, expected[i].data.size()) << expected[i].path;
        EXPECT_EQ(r.files[i].sha256, digest(expected[i].data)) << expected[i].path;
    }
    // The link that leads nowhere is a file the disc cannot hold either.
    EXPECT_FALSE(r.manifestComplete);

    // A tree that is not there gives no entries, and the flag is what tells it from an empty one.
    Receipt missing;
    missing.addTree((dir.path + "/none").c_str());
    EXPECT_TRUE(missing.files.empty());
    EXPECT_FALSE(missing.manifestComplete);
}

TEST(Receipt, ImageLineOfTheSummingHelper) {
    const std::string hex(64, 'a');
    struct Case {
        std::string line;
        bool taken;
        uint64_t bytes;
    };
    // A line is taken only as a whole: a decimal count without sign or leading zero, one space,
    // then exactly 64 lower-case hex digits. The largest count taken is the maximum of uint64_t,
    // and one more is refused rather than wrapped to 0.
    const Case cases[] = {
        {"1228800 " + hex, true, 1228800},
        {"0 " + hex, true, 0},
        {"18446744073709551615 " + hex, true, 18446744073709551615ULL},
        {"18446744073709551616 " + hex, false, 0},  // too large
        {"12 " + std::string(63, 'a'), false, 0},
        {"12 " + hex + "0", false, 0},
        {"12 " + std::string(64, 'A'), false, 0},  // upper case is no digest of ours
        {"12  " + hex, false, 0},
        {"-12 " + hex, false, 0},
        {"012 " + hex, false, 0},
        {"Pyresum: write: Broken pipe", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        Receipt r;
        EXPECT_EQ(r.setImageFromLine(c.line.c_str()), c.taken) << c.line;
        // hasImage must agree with the return value, so a refused line leaves the receipt without
        // an image.
        EXPECT_EQ(r.hasImage, c.taken) << c.line;
        if (c.taken) {
            EXPECT_EQ(r.imageBytes, c.bytes);
            EXPECT_EQ(r.imageSha256, hex);
        }
    }
}

TEST(Receipt, ImageLineWithTheSessionStartFromTheBuildersStandIn) {
    const std::string hex(64, 'b');
    struct Case {
        std::string line;
        bool taken;
        uint64_t bytes;
        int32_t block;
    };
    // The block follows the digest after one space and obeys the same rules as the count: "0" is
    // taken, "017" is not. It must fit an int32_t, so 2147483647 is the last one accepted.
    const Case cases[] = {
        {"358400 " + hex + " 176", true, 358400, 176},
        {"2048 " + hex + " 0", true, 2048, 0},
        {"2048 " + hex + " 2147483647", true, 2048, 2147483647},
        {"2048 " + hex + " 2147483648", false, 0, 0},  // no block of a disc
        {"2048 " + hex + " 017", false, 0, 0},
        {"2048 " + hex + " 17x", false, 0, 0},
        {"2048 " + hex + " ", false, 0, 0},
        {"2048 " + hex + " -1", false, 0, 0},
        {"2048 " + hex, false, 0, 0},  // the filter's line has no block
        {"2048 " + hex.substr(1) + " 1", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        Receipt r;
        // No accepted line can give a negative block, so finding -5 afterwards proves that a
        // refused line left the field alone.
        r.startBlock = -5;
        EXPECT_EQ(r.setSessionImageFromLine(c.line.c_str()), c.taken) << c.line;
        EXPECT_EQ(r.hasImage, c.taken) << c.line;
        EXPECT_EQ(r.startBlock, c.taken ? c.block : -5) << c.line;
        if (c.taken) {
            EXPECT_EQ(r.imageBytes, c.bytes);
            EXPECT_EQ(r.imageSha256, hex);
        }
    }
}

TEST(Receipt, JsonWithAndWithoutTheManifest) {
    Receipt r;
    r.kind = "data";
    r.medium = "CD-R";
    r.files.push_back({"/a", 3, std::string(64, '1')});
    r.files.push_back({"/b/c", 4, std::string(64, '2')});
    JsonWriter none;
    // Without the manifest "files" is null, but the count and the total of 3 + 4 = 7 bytes are
    // still given. "image" is null because no image line has been taken yet.
    r.json(none, "1-2-3", false);
    EXPECT_EQ(none.text(),
              "{\"api\":1,\"id\":\"1-2-3\",\"kind\":\"data\",\"medium\":\"CD-R\",\"image\":null,\"fileCount\":2,"
              "\"fileBytes\":7,\"complete\":true,\"files\":null}");
    EXPECT_EQ(r.summary(), "image not summed; 2 files");
    ASSERT_TRUE(r.setImageFromLine(("4096 " + std::string(64, 'f')).c_str()));
    // The two-field line carries no start block, so it is set by hand here to appear in the JSON.
    r.startBlock = 11250;
    JsonWriter all;
    r.json(all, "9", true);
    EXPECT_NE(all.text().find("\"image\":{\"bytes\":4096,\"sha256\":\"" + std::string(64, 'f') +
                              "\",\"startBlock\":11250}"),
              std::string::npos)
        << all.text();
    EXPECT_NE(all.text().find("\"files\":[{\"path\":\"/a\",\"size\":3,\"sha256\":\"" + std::string(64, '1') +
                              "\"},{\"path\":\"/b/c\",\"size\":4,"),
              std::string::npos)
        << all.text();
    // The summary gives the size and digest of the image and the number of files, but not the
    // start block.
    EXPECT_EQ(r.summary(), "image 4096 bytes, sha256 " + std::string(64, 'f') + "; 2 files");
}

}  // namespace
}  // namespace pyrelle
