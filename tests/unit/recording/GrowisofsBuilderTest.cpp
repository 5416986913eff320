#include "recording/GrowisofsBuilder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/Sha256.h"
#include "recording/Receipt.h"
#include "tools/Process.h"
#include "../support/TestFiles.h"

// The real growisofs writes to a plain file as to a disc: -M onto a file
// that holds a file system adds a session, with no drive needed.
namespace pyrelle {
namespace {

bool installed(const char* path) { return path[0] != '\0' && access(path, X_OK) == 0; }

struct RunResult {
    int result;
    std::string output;
};

RunResult runToEnd(Process& p) {
    p.start(nullptr, false);
    RunResult run{0, ""};
    const char* line;
    while ((line = p.readLine(60)) != nullptr) run.output.append(line).append("\n");
    run.result = p.getResult();
    return run;
}

class GrowisofsBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!installed(PYRELLE_GROWISOFS) || !installed(PYRELLE_GENISOIMAGE))
            GTEST_SKIP() << "growisofs and genisoimage are needed (scripts/install-deps.sh installs them)";
        mkdir((dir.path + "/tree").c_str(), 0700);
        writeText(dir.path + "/tree/first.txt", "the first session\n");
        // The target: a file system of one session, in room for more.
        Process make(PYRELLE_GENISOIMAGE);
        for (const char* a : {"-quiet", "-R", "-o"}) make.addArg("%s", a);
        make.addArg("%s", target.c_str());
        make.addArg("%s", (dir.path + "/tree").c_str());
        ASSERT_EQ(runToEnd(make).result, 0);
        ASSERT_EQ(truncate(target.c_str(), 8 << 20), 0);
        writeText(dir.path + "/tree/second.txt", std::string(100000, 's'));
    }

    // growisofs -M TARGET -R TREE, as the server runs it for an added session.
    void addSession(Process& growisofs) {
        growisofs.addArg("-M");
        growisofs.addArg("%s", target.c_str());
        growisofs.addArg("-use-the-force-luke=notray");
        growisofs.addArg("-R");
        growisofs.addArg("%s", (dir.path + "/tree").c_str());
    }

    // A builder that notes its arguments, then is genisoimage.
    std::string recordingBuilder(const std::string& calls) {
        std::string path = dir.path + "/builder.sh";
        writeText(path, "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexec '" PYRELLE_GENISOIMAGE "' \"$@\"\n");
        chmod(path.c_str(), 0700);
        return path;
    }

    ScratchDir dir{"pyrelle-growisofs"};
    std::string target = dir.path + "/disc.img";
};

TEST_F(GrowisofsBuilderTest, GrowisofsRunsTheBuilderTheServerNames) {
    const std::string calls = dir.path + "/calls";
    std::string builder = recordingBuilder(calls);
    Process growisofs(PYRELLE_GROWISOFS);
    addSession(growisofs);
    // What the environment says otherwise must not decide it.
    growisofs.setEnv("PATH", "/nonexistent");
    GrowisofsBuilder::name(growisofs, builder.c_str());
    RunResult run = runToEnd(growisofs);
    EXPECT_EQ(run.result, 0) << run.output;
    std::string noted = readText(calls);
    EXPECT_NE(noted.find(" -M /dev/fd/"), std::string::npos) << noted;
    EXPECT_NE(noted.find("-R " + dir.path + "/tree"), std::string::npos) << noted;
    EXPECT_EQ(noted.rfind("-C ", 0), 0u) << noted;
}

TEST_F(GrowisofsBuilderTest, TheSumHelperInTheBuildersPlaceSumsWhatGrowisofsWrote) {
    const std::string result = dir.path + "/sum";
    writeText(result, "");
    Process growisofs(PYRELLE_GROWISOFS);
    addSession(growisofs);
    GrowisofsBuilder::nameSummed(growisofs, PYRELLE_RESUM, PYRELLE_GENISOIMAGE, result.c_str());
    RunResult run = runToEnd(growisofs);
    ASSERT_EQ(run.result, 0) << run.output;
    std::string line = readText(result);
    ASSERT_FALSE(line.empty()) << run.output;
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    Receipt r;
    ASSERT_TRUE(r.setSessionImageFromLine(line.c_str())) << line;
    EXPECT_GT(r.startBlock, 16);
    EXPECT_EQ(r.imageBytes % 2048, 0u);
    // The added session's bytes on the target are those summed.
    std::string disc = readText(target);
    ASSERT_GE(disc.size(), (size_t)r.startBlock * 2048 + r.imageBytes);
    Sha256 sum;
    sum.update(disc.data() + (size_t)r.startBlock * 2048, r.imageBytes);
    EXPECT_EQ(sum.hex(), r.imageSha256);
    EXPECT_NE(disc.find(std::string(100000, 's')), std::string::npos);

    // growisofs asks the builder for its version through the helper: the
    // builder answers, and nothing is summed.
    writeText(result, "");
    Process version(PYRELLE_GROWISOFS);
    version.addArg("-version");
    GrowisofsBuilder::nameSummed(version, PYRELLE_RESUM, PYRELLE_GENISOIMAGE, result.c_str());
    run = runToEnd(version);
    EXPECT_EQ(run.result, 0) << run.output;
    EXPECT_NE(run.output.find("genisoimage"), std::string::npos) << run.output;
    EXPECT_EQ(readText(result), "");
}

TEST_F(GrowisofsBuilderTest, AFailedBuilderLeavesNoSum) {
    const std::string result = dir.path + "/sum";
    writeText(result, "");
    // Its image starts, then it fails.
    std::string failing = dir.path + "/failing.sh";
    writeText(failing, "#!/bin/sh\n'" PYRELLE_GENISOIMAGE "' \"$@\"\nexit 3\n");
    chmod(failing.c_str(), 0700);
    Process growisofs(PYRELLE_GROWISOFS);
    addSession(growisofs);
    GrowisofsBuilder::nameSummed(growisofs, PYRELLE_RESUM, failing.c_str(), result.c_str());
    RunResult run = runToEnd(growisofs);
    EXPECT_NE(run.result, 0) << run.output;
    EXPECT_EQ(readText(result), "");

    // A result that is a link is not written through.
    const std::string elsewhere = dir.path + "/elsewhere";
    writeText(elsewhere, "untouched");
    unlink(result.c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), result.c_str()), 0);
    Process linked(PYRELLE_GROWISOFS);
    addSession(linked);
    GrowisofsBuilder::nameSummed(linked, PYRELLE_RESUM, PYRELLE_GENISOIMAGE, result.c_str());
    run = runToEnd(linked);
    EXPECT_EQ(run.result, 0) << run.output;  // the image is still made, unsummed
    EXPECT_EQ(readText(elsewhere), "untouched");
}

}  // namespace
}  // namespace pyrelle
