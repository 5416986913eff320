#include "recording/ManifestWalk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "../support/TestFiles.h"

namespace pyrelle {
namespace {

// Two trees, as a disc of the default files and the session's track.
struct Trees {
    ScratchDir dir{"pyrelle-manifest"};
    std::string extra = dir.path + "/extra";
    std::string track = dir.path + "/track";
    Trees() {
        mkdir(extra.c_str(), 0755);
        mkdir(track.c_str(), 0755);
        mkdir((track + "/sub").c_str(), 0755);
        writeText(extra + "/readme", "default file");
        writeText(track + "/sub/data", std::string(300000, 'x'));
        writeText(track + "/a", "first");
    }
};

void expectSameFiles(const Receipt& got, const Receipt& want) {
    ASSERT_EQ(got.files.size(), want.files.size());
    for (size_t i = 0; i < got.files.size(); i++) {
        EXPECT_EQ(got.files[i].path, want.files[i].path);
        EXPECT_EQ(got.files[i].size, want.files[i].size);
        EXPECT_EQ(got.files[i].sha256, want.files[i].sha256);
    }
    EXPECT_EQ(got.manifestComplete, want.manifestComplete);
}

TEST(ManifestWalk, GivesWhatTheWalkAfterTheWriteGave) {
    Trees t;
    Receipt after;
    after.addTree(t.extra.c_str());
    after.addTree(t.track.c_str());
    ASSERT_EQ(after.files.size(), 3u);
    ASSERT_TRUE(after.manifestComplete);

    Receipt walked;
    walked.kind = "data";
    ManifestWalk walk({t.extra, t.track});
    ASSERT_TRUE(walk.take(walked));
    expectSameFiles(walked, after);
    EXPECT_EQ(walked.kind, "data");

    // A tree gone before its walk leaves the manifest incomplete.
    Receipt partial;
    ManifestWalk missing({t.dir.path + "/none", t.track});
    ASSERT_TRUE(missing.take(partial));
    EXPECT_EQ(partial.files.size(), 2u);
    EXPECT_FALSE(partial.manifestComplete);
}

TEST(ManifestWalk, AStoppedWalkIsIncompleteAndAWalkNobodyTakesEnds) {
    Trees t;
    std::atomic<bool> stop{true};
    Receipt stopped;
    stopped.addTree(t.track.c_str(), &stop);
    EXPECT_TRUE(stopped.files.empty());
    EXPECT_FALSE(stopped.manifestComplete);

    // A failed write drops its walk: the destructor stops it and waits for
    // its thread, which must not touch the walk's state afterwards.
    for (int i = 0; i < 20; i++) ManifestWalk dropped({t.extra, t.track});
}

}  // namespace
}  // namespace pyrelle
