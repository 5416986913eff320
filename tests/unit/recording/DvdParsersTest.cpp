// The DVD tools' and cdrdao's output parsers, fed with lines in the shapes the
// real programs print (see the captured runs of the shared tool output).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/String.h"
#include "recording/CdrdaoParser.h"
#include "recording/DiscInfo.h"
#include "recording/GrowisofsParser.h"
#include "recording/MediaInfoParser.h"

namespace pyrelle {
namespace {

// Feeds one line and returns the exception's message, or "" when none.
std::string thrownBy(GrowisofsParser& p, const char* line) {
    try {
        p.feed(line);
    } catch (Exception* e) {
        std::string m = e->message.cstr();
        delete e;
        return m;
    }
    return "";
}

DiscInfo freshDvd() {
    DiscInfo d;
    d.blocksTotal = d.blocksCurrent = GrowisofsParser::DVD_BLOCKS;
    return d;
}

TEST(GrowisofsParser, ProgressLinesOfEveryVersion) {
    struct Case {
        const char* line;
        bool hasPercent;
        double percent;
    } cases[] = {
        {"1048576/4194304 (25.0%) @3.2x, remaining 0:10", true, 25},
        // 7.x with the buffer columns, and its first lines with no rate yet
        {"    8454144/4700372992 ( 0.2%) @1.5x, remaining 184:59 RBU 100.0% UBU  67.3%", true, 0},
        {" 4692836352/4700372992 (99.8%) @4.1x, remaining 0:01 RBU 100.0% UBU  57.1%", true, 99},
        {"   1605632/4700372992 ( 0.0%) @0x, remaining ??:??", true, 0},
        // mkisofs's own progress as growisofs passes it on
        {"  0.06% done, estimate finish Thu Mar  2 06:44:16 2006", true, 0.06},
        {" 99.93% done, estimate finish Thu Mar  2 06:55:58 2006", true, 99.93},
        // a total below 1024 bytes gives no divisor: no percentage
        {"10/1000 (1.0%)", false, 0},
        {"/dev/hdd: \"Current Write Speed\" is 4.1x1385KBps.", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        DiscInfo disc = freshDvd();
        GrowisofsParser p(&disc, "/dev/sr0");
        GrowisofsParser::Line l = p.feed(c.line);
        EXPECT_EQ(l.hasPercent, c.hasPercent) << c.line;
        if (c.hasPercent) {
            EXPECT_DOUBLE_EQ(l.percent, c.percent) << c.line;
        }
    }
    DiscInfo disc = freshDvd();
    GrowisofsParser p(&disc, "/dev/sr0");
    p.feed("1048576/4194304 (25.0%) @3.2x, remaining 0:10");
    EXPECT_EQ(disc.blocksRemaining, 2295104 - 2048);
}

TEST(GrowisofsParser, AddedSessionRebasesThePercentages) {
    DiscInfo disc = freshDvd();
    GrowisofsParser p(&disc, "/dev/scd0");
    GrowisofsParser::Line l = p.feed(
        "BraseroGrowisofs stdout: Executing 'genisoimage -C 0,153600 -M /dev/fd/3 -r -graft-points'");
    EXPECT_EQ(l.inUseMB, 300);
    EXPECT_EQ(disc.blocksCurrent, 2141504);
    EXPECT_DOUBLE_EQ(p.feed(" 40.00% done, estimate finish").percent, 0);
    EXPECT_DOUBLE_EQ(p.feed(" 70.00% done, estimate finish").percent, 50);
}

TEST(GrowisofsParser, ExtentsLineEndsTheImage) {
    DiscInfo disc = freshDvd();
    GrowisofsParser p(&disc, "/dev/sr0");
    GrowisofsParser::Line l = p.feed("12345 extents written (24 MB)");
    EXPECT_TRUE(l.done);
    EXPECT_TRUE(l.hasKBytes);
    EXPECT_EQ(l.kbytes, 24690);
    EXPECT_EQ(disc.imageKBytes, 24690);
    EXPECT_EQ(disc.blocksRemaining, 2282759);
    EXPECT_EQ(l.extentsMB, 24);
    EXPECT_TRUE(p.writeComplete());
}

TEST(GrowisofsParser, FailuresAndWhatTheyThrow) {
    struct Case {
        const char* line;
        const char* thrown;  // "" when the line does not end the run
    } cases[] = {
        {":-( unable to open64(\"/dev/sr0\",O_RDONLY): No medium found", "unable to open /dev/sr0"},
        {":-[ SENSE KEY=3h/ASC=0Ch/ACQ=00h]: Input/output error", ":-[ SENSE KEY=3h/ASC=0Ch/ACQ=00h]: Input/output error"},
        {":-[ LBA=1230h failed with SK=3h]: Input/output error", ":-[ LBA=1230h failed with SK=3h]: Input/output error"},
        // glued behind a front end's prefix, the marker still counts
        {"stderr: :-[ LBA=10h failed]", ":-[ LBA=10h failed]"},
        {":-( /dev/sr0: media is not recognized as recordable DVD: 9; you most likely want to use -Z option",
         ":-( /dev/sr0: media is not recognized as recordable DVD: 9; you most likely want to use -Z option"},
        // 7.x write errors are reported through the exit status
        {":-[ WRITE@LBA=0h failed with SK=3h/POWER CALIBRATION AREA ERROR]: Input/output error", ""},
        {":-[ CLOSE SESSION (but try to continue) failed with SK=2h/ASC=04h/ACQ=07h]: Resource temporarily unavailable", ""},
    };
    for (const Case& c : cases) {
        DiscInfo disc = freshDvd();
        GrowisofsParser p(&disc, "/dev/sr0");
        EXPECT_EQ(thrownBy(p, c.line), c.thrown) << c.line;
    }
}

std::vector<std::string> capturedRun(const char* name) {
    std::vector<std::string> lines;
    std::string path = std::string(PYRELLE_TOOL_OUTPUT) + "/" + name;
    std::ifstream in(path);
    if (!in) ADD_FAILURE() << "cannot open the captured run " << path;
    std::string line;
    std::getline(in, line);  // the description line
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Whole captured runs: whether a non-zero exit after them is a failed write.
TEST(GrowisofsParser, CompletedWritesTellFromFailedOnes) {
    struct Case {
        const char* file;
        bool complete;
        const char* lastError;
    } cases[] = {
        {"growisofs-M-01.txt", true, ""},
        {"growisofs-Z-close-01.txt", true,
         ":-[ CLOSE SESSION (but try to continue) failed with SK=2h/ASC=04h/ACQ=07h]: Resource temporarily unavailable"},
        {"growisofs-Z-error-05.txt", false, ":-( write failed: Input/output error"},
        {"growisofs-Z-zero-01.txt", false, ":-( write failed: Invalid argument"},
        // A double-layer DVD+R split and closed; a BD-R pre-formatted and refusing its first write.
        {"growisofs-DL-02.txt", true, ""},
        {"growisofs-BD-R-error-01.txt", false, ":-( write failed: No space left on device"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = capturedRun(c.file);
        ASSERT_FALSE(lines.empty()) << c.file;
        DiscInfo disc = freshDvd();
        GrowisofsParser p(&disc, "/dev/dvd");
        for (const std::string& l : lines) EXPECT_EQ(thrownBy(p, l.c_str()), "") << l;
        EXPECT_EQ(p.writeComplete(), c.complete) << c.file;
        String* e = p.lastError();
        EXPECT_EQ(e == nullptr ? std::string() : std::string(e->cstr()), c.lastError) << c.file;
        delete e;
    }
}

TEST(MediaInfoParser, MediumAndBlankState) {
    struct Case {
        const char* line;
        const char* medium;  // after the line, from "DVD+RW"
        int blank;           // after the line, from -1
    } cases[] = {
        {" Mounted Media:         1Ah, DVD+RW", "DVD+RW", -1},
        {" Mounted Media:         1Bh, DVD+R", "DVD+R", -1},
        // The double-layer DVDs and Blu-ray discs by their profile numbers.
        {" Mounted Media:         2Bh, DVD+R Double Layer", "DVD+R-DL", -1},
        {" Mounted Media:         15h, DVD-R Double Layer Sequential", "DVD-R-DL", -1},
        {" Mounted Media:         16h, DVD-R Double Layer Jump", "DVD-R-DL", -1},
        {" Mounted Media:         41h, BD-R SRM+POW", "BD-R", -1},
        {" Mounted Media:         41h, BD-R SRM", "BD-R", -1},
        {" Mounted Media:         42h, BD-R RRM", "BD-R", -1},
        {" Mounted Media:         43h, BD-RE", "BD-RE", -1},
        {" Mounted Media:         40h, BD-ROM", "DVD+RW", -1},
        {" Mounted Media:         14h, DVD-RW Sequential", "DVD-RW", -1},
        {" Mounted Media:         13h, DVD-RW Restricted Overwrite", "DVD-RW", -1},
        {" Mounted Media:         11h, DVD-R Sequential", "DVD-R", -1},
        {" Mounted Media:         08h, CD-ROM", "DVD+RW", -1},
        {" Mounted Media:         09h, CD-R", "CD-R", -1},
        {" Mounted Media:         0Ah, CD-RW", "CD-RW", -1},
        {" Disc status:           blank", "DVD+RW", 1},
        {" Disc status:           appendable", "DVD+RW", 0},
        {" Disc status:           complete", "DVD+RW", 0},
        {"INQUIRY:                [AOPEN   ][DUW1608/ARR     ][A060]", "DVD+RW", -1},
    };
    for (const Case& c : cases) {
        DiscInfo disc;
        disc.mediumType = "DVD+RW";
        disc.isBlank = -1;
        MediaInfoParser p(disc);
        p.feed(c.line);
        EXPECT_STREQ(disc.mediumType.cstr(), c.medium) << c.line;
        EXPECT_EQ(disc.isBlank, c.blank) << c.line;
    }
    // The captured report of a finished DVD-RW.
    DiscInfo disc;
    MediaInfoParser p(disc);
    for (const std::string& l : capturedRun("dvd+rw-mediainfo-01.txt")) p.feed(l.c_str());
    EXPECT_TRUE(p.sawMedium());
    EXPECT_STREQ(disc.mediumType.cstr(), "DVD-RW");
    EXPECT_EQ(disc.isBlank, 0);
    EXPECT_EQ(disc.formatted, -1);
    // The captured reports of a blank BD-R (unformatted) and a blank DVD+R DL.
    struct Captured {
        const char* file;
        const char* medium;
        int formatted;
    } captured[] = {
        {"dvd+rw-mediainfo-BD-R-01.txt", "BD-R", 0},
        {"dvd+rw-mediainfo-DVD+R-DL-01.txt", "DVD+R-DL", -1},
    };
    for (const Captured& c : captured) {
        DiscInfo d;
        MediaInfoParser parser(d);
        for (const std::string& l : capturedRun(c.file)) parser.feed(l.c_str());
        EXPECT_TRUE(parser.sawMedium()) << c.file;
        EXPECT_STREQ(d.mediumType.cstr(), c.medium) << c.file;
        EXPECT_EQ(d.isBlank, 1) << c.file;
        EXPECT_EQ(d.formatted, c.formatted) << c.file;
    }
    // A formatted disc's first capacity descriptor.
    DiscInfo formatted;
    MediaInfoParser f(formatted);
    for (const char* l : {"READ FORMAT CAPACITIES:", " formatted:             11826176*2048=24220008448",
                          " 00h(3000):             11826176*2048=24220008448"})
        f.feed(l);
    EXPECT_EQ(formatted.formatted, 1);
}

TEST(MediaInfoParser, FreeBlocksAndFastestWriteSpeed) {
    // The captured reports: a blank BD-R (one speed), a blank DVD+R DL (three,
    // the fastest first, the slowest a fraction), a finished DVD-RW.
    struct Captured {
        const char* file;
        int freeBlocks;
        int speed;
    } captured[] = {
        {"dvd+rw-mediainfo-BD-R-01.txt", 12219392, 2},
        {"dvd+rw-mediainfo-DVD+R-DL-01.txt", 4173824, 6},
    };
    for (const Captured& c : captured) {
        DiscInfo d;
        MediaInfoParser parser(d);
        for (const std::string& l : capturedRun(c.file)) parser.feed(l.c_str());
        EXPECT_EQ(d.freeBlocks, c.freeBlocks) << c.file;
        EXPECT_EQ(d.mediumSpeed, c.speed) << c.file;
    }
    // An appendable disc: the closed track's free blocks, then the next one's;
    // the speeds in any order, the fastest kept.
    DiscInfo two;
    MediaInfoParser p(two);
    for (const char* l : {" Write Speed #0:        2.4x1385=3324KB/s", " Write Speed #1:        8.0x1385=11080KB/s",
                          " Write Speed #2:        4.0x1385=5540KB/s", "READ TRACK INFORMATION[#1]:",
                          " Free Blocks:           0*2KB", "READ TRACK INFORMATION[#2]:",
                          " Free Blocks:           2000000*2KB"})
        p.feed(l);
    EXPECT_EQ(two.freeBlocks, 2000000);
    EXPECT_EQ(two.mediumSpeed, 8);
    // A report without the lines (an older tool, a CD) leaves both unknown,
    // so that the table of capacities and the drive's speeds stand.
    DiscInfo none;
    MediaInfoParser n(none);
    for (const char* l : {" Mounted Media:         43h, BD-RE", " Current Write Speed:   2.0x4495=8990KB/s",
                          " Free Blocks:           n/a", "READ CAPACITY:          0*2048=0"})
        n.feed(l);
    EXPECT_EQ(none.freeBlocks, -1);
    EXPECT_EQ(none.mediumSpeed, -1);
    // A damaged line's speed is no speed: too large for any disc, or not a number.
    DiscInfo damaged;
    MediaInfoParser bad(damaged);
    for (const char* l : {" Write Speed #0:        1e300x1385=3324KB/s", " Write Speed #1:        infx1385=0KB/s",
                          " Write Speed #2:        nanx1385=0KB/s", " Write Speed #3:        4.0x1385=5540KB/s"})
        bad.feed(l);
    EXPECT_EQ(damaged.mediumSpeed, 4);
}

TEST(MediaInfoParser, FormatProgress) {
    double p = -1;
    EXPECT_TRUE(MediaInfoParser::formatProgress("* formatting 12.5%", p));
    EXPECT_DOUBLE_EQ(p, 12.5);
    EXPECT_TRUE(MediaInfoParser::formatProgress("* blanking 100.0", p));
    EXPECT_DOUBLE_EQ(p, 100);
    EXPECT_FALSE(MediaInfoParser::formatProgress("* 4.7GB DVD-RW media in Sequential mode detected.", p));
}

TEST(CdrdaoParser, ProgressBuffersAndTracks) {
    struct Case {
        const char* line;
        bool progress;
        int written, total, buffer, percent;
    } cases[] = {
        {"Wrote 120 of 600 MB (Buffer 95%).", true, 120, 600, 95, 20},
        {"Wrote 120 of 600 MB.", true, 120, 600, 100, 20},
        {"Wrote 1 of 18 MB (Buffers 100%  94%).", true, 1, 18, 100, 5},
        {"Wrote 0 of 0 MB (Buffer 50%).", true, 0, 0, 50, 100},
        {"Wrote 8056 blocks. Buffer fill min 100%/max 100%.", false, 0, 0, 100, 100},
    };
    for (const Case& c : cases) {
        CdrdaoParser p(nullptr);
        EXPECT_EQ(p.feed(c.line), c.progress) << c.line;
        EXPECT_EQ(p.writtenMB(), c.written) << c.line;
        EXPECT_EQ(p.totalMB(), c.total) << c.line;
        EXPECT_EQ(p.buffer(), c.buffer) << c.line;
        EXPECT_EQ(p.percent(), c.percent) << c.line;
    }
    struct Track {
        const char* line;
        int firstTrackData;
    } tracks[] = {
        {" 1      DATA    4      00:00:00(     0)     60:00:00(270000)", 1},
        {" 1      AUDIO   0      00:00:00(     0)     04:12:00( 18900)", 0},
        {" 2      DATA    4      40:00:00(180000)     20:00:00( 90000)", 0},
    };
    for (const Track& t : tracks) {
        DiscInfo disc;
        disc.firstTrackData = 0;
        CdrdaoParser p(&disc);
        p.feed(t.line);
        EXPECT_EQ(disc.firstTrackData, t.firstTrackData) << t.line;
    }
}

TEST(CdrdaoParser, LastLineExplainsAFailedCopy) {
    CdrdaoParser p(nullptr);
    String* none = p.lastLine();
    EXPECT_EQ(none, nullptr);
    for (const std::string& l : capturedRun("cdrdao-copy-01.txt")) p.feed(l.c_str());
    String* last = p.lastLine();
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->cstr(), "ERROR: CD copying failed.");
    delete last;
    p.feed("Wrote 5 of 18 MB (Buffers 100%  94%).");  // progress never is the reason
    p.feed("   ");
    last = p.lastLine();
    EXPECT_STREQ(last->cstr(), "ERROR: CD copying failed.");
    delete last;
}

}  // namespace
}  // namespace pyrelle
