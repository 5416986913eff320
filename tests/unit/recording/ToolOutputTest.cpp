// The parsers fed with whole runs as the real recorders print them: the
// process code hands them line by line, carriage-return progress included.
#include <gtest/gtest.h>

#include "base/Exception.h"
#include "recording/DiscInfo.h"
#include "recording/PyrecheckOutput.h"

namespace pyrelle {
namespace {

TEST(PyrecheckOutput, ProgressIsSizedByTheWrittenBlocks) {
    DiscInfo disc;
    disc.blocksCurrent = 300000;
    disc.blocksRemaining = 100000;
    disc.sectorSize = 2048;
    PyrecheckOutput o(disc);
    EXPECT_EQ(o.totalKBytes, 400000);
    EXPECT_EQ(o.feed("50 MB, 2100 kB/s"), PyrecheckOutput::PROGRESS);
    EXPECT_EQ(o.percent, 12);
    EXPECT_EQ(o.feed("error: /a/b.txt differs at byte 17"), PyrecheckOutput::ERROR);
    EXPECT_EQ(o.feed("error: /c missing on the disc"), PyrecheckOutput::ERROR);
    EXPECT_EQ(o.feed("verify failed: 2 differences"), PyrecheckOutput::OTHER);
    EXPECT_EQ(o.errors, 2);
    EXPECT_STREQ(o.lastLine.cstr(), "verify failed: 2 differences");
    o.feed("60 MB, 2000 kB/s");  // progress is never the last word
    EXPECT_STREQ(o.lastLine.cstr(), "verify failed: 2 differences");

    DiscInfo unknown;
    unknown.blocksCurrent = 100;
    unknown.blocksRemaining = 100;
    PyrecheckOutput p(unknown);
    EXPECT_EQ(p.totalKBytes, 102400);
    p.feed("50 MB, 1 kB/s");
    EXPECT_EQ(p.percent, 50);
}

}  // namespace
}  // namespace pyrelle
