/*
 * Feeds recorder output line by line to the parser and checks what it makes of it: facts about the
 * disc, progress, and the reason for a failure. The parser keeps state between lines, so a sense
 * line belongs to the command line before it and the final go-ahead check depends on earlier
 * capacity and session lines. Disc facts go into a DiscInfo owned by the caller, which may be
 * absent. A line that ends the run makes feed throw an exception pointer, whereas sense data is
 * only recorded and queried later. The static helpers for capacity, blanking time and table of
 * contents need no parser.
 */
#include "recording/CdrecordParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"
#include "recording/DiscInfo.h"

namespace pyrelle {
namespace {

// Feeds lines until one throws; returns the message ("" when none threw).
std::string feedAll(CdrecordParser& p, const std::vector<const char*>& lines) {
    // Stops at the first line that throws, so later lines of a case never reach the parser.
    for (const char* line : lines) {
        try {
            p.feed(line);
        } catch (Exception* e) {
            // The message is copied before the exception is deleted; it was thrown as a pointer,
            // so the catcher has to free it.
            std::string m = e->message.cstr();
            delete e;
            return m;
        }
    }
    return "";
}

std::string errorOf(const CdrecordParser& p) {
    String* t = p.errorText();
    std::string s = t ? t->cstr() : "<none>";
    delete t;
    return s;
}

// A multi-session TAO write as wodim prints it (carriage-return progress
// lines arrive one by one from the line reader).
const std::vector<const char*> kWodimWrite = {
    "Identification : 'CD-RW CED-8083B '",
    "Track 01: data   155 MB        ",
    "Current Secsize: 2048",
    "  Is erasable",
    "Manuf. index: 3",
    "Blocks total: 337350 Blocks current: 337350 Blocks remaining: 257962",
    "Starting to write CD/DVD at speed   4.0 in real TAO mode for multi session.",
    "Last chance to quit, starting real write    0 seconds. Operation starts.",
    "Track 01:    0 of  155 MB written.",
    "Track 01:   77 of  155 MB written (fifo 100%) [buf  96%]   4.1x.",
    "Track 01:  155 of  155 MB written (fifo  97%) [buf  96%]   4.1x.",
    "Fixating...",
};

TEST(CdrecordParser, WriteFillsTheDiscFactsAndTheProgress) {
    DiscInfo disc;
    CdrecordParser p(&disc);
    std::vector<int> kinds;
    for (const char* line : kWodimWrite) kinds.push_back(p.feed(line));
    // The indexes count the lines of kWodimWrite from 0: 5 is the block totals, 8 the first
    // progress line and 11 the fixating line.
    EXPECT_EQ(kinds[5], CdrecordParser::CAPACITY);
    EXPECT_EQ(kinds[8], CdrecordParser::PROGRESS);
    EXPECT_EQ(kinds[11], CdrecordParser::OTHER);
    EXPECT_EQ(disc.sectorSize, 2048);
    EXPECT_EQ(disc.erasable, 1);
    EXPECT_EQ(disc.manufacturerIndex, 3);
    EXPECT_EQ((std::vector<int>{disc.blocksTotal, disc.blocksCurrent, disc.blocksRemaining}),
              (std::vector<int>{337350, 337350, 257962}));
    // The line says "4.0"; the fraction is dropped.
    EXPECT_EQ(disc.speed, 4);
    EXPECT_EQ(disc.singleSession, 0);
    int32_t done, total;
    p.getProgress(done, total);
    EXPECT_EQ(done, 155);
    EXPECT_EQ(total, 155);
    EXPECT_EQ(errorOf(p), "<none>");
}

TEST(CdrecordParser, ProgressOfSeveralTracksAndTheFifo) {
    DiscInfo disc;
    CdrecordParser p(&disc);
    // These announcements supply the total before anything is written: 40 + 30 = 70 MB.
    p.feed("Track 01: audio    40 MB (04:00.00) no preemp pad");
    p.feed("Track 02: audio    30 MB (03:00.00) no preemp pad");
    p.feed("Track 01:   40 of   40 MB written (fifo  88%) [buf  99%]  10.1x.");
    EXPECT_EQ(p.getFifo(), 88);
    p.feed("Track 02:   12 of   30 MB written.");  // no fifo part
    // Without a fifo column the value returns to 100 instead of keeping the 88 of the previous
    // line, so an old reading cannot pass for a current one.
    EXPECT_EQ(p.getFifo(), 100);
    int32_t done, total;
    p.getProgress(done, total);
    // The finished first track counts with its 40 MB, plus 12 MB of the second.
    EXPECT_EQ(done, 52);
    EXPECT_EQ(total, 70);
    // Each track's last line twice, as the recorder ends it: counted once.
    p.feed("Track 02:   30 of   30 MB written (fifo 100%) [buf  99%]  10.1x.");
    p.feed("Track 02:   30 of   30 MB written (fifo 100%) [buf  99%]  10.1x.");
    p.getProgress(done, total);
    EXPECT_EQ(done, 70);
    EXPECT_EQ(total, 70);
}

TEST(CdrecordParser, SenseDataNamesTheFailure) {
    // The write error of a Medium Error: the text in parentheses is the reason.
    DiscInfo disc;
    CdrecordParser p(&disc);
    // Two commands fail here, 2A and then 5B. The first one has to remain the reported reason, as
    // the later command sequence error would hide the write error.
    EXPECT_EQ(feedAll(p, {"CDB:  2A 00 00 00 1F E0 00 00 1F 00", "status: 0x2 (CHECK CONDITION)",
                          "Sense Bytes: 70 00 03 00 00 00 00 0A 00 00 00 00 0C 00 00 00",
                          "Sense Key: 0x3 Medium Error, Segment 0",
                          "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0",
                          "cmd finished after 0.002s timeout 40s",
                          "CDB:  5B 00 02 00 00 00 00 00 00 00",
                          "Sense Key: 0x5 Illegal Request, Segment 0",
                          "Sense Code: 0x2C Qual 0x00 (command sequence error) Fru 0x0"}),
              "");
    EXPECT_EQ(p.getFirstFailedCommand(), 0x2A);
    EXPECT_EQ(p.record(0x2A).senseKey, 3);
    EXPECT_EQ(p.record(0x2A).senseCode, 0x0C);
    // "cmd finished" also follows a command that failed, so it must not count as a success once
    // sense data has been seen for that command.
    EXPECT_EQ(p.record(0x2A).okCount, 0);
    EXPECT_EQ(errorOf(p), "write error");
    // An explanation is cut to 45 characters; none at all gives an empty text.
    CdrecordParser q(nullptr);
    std::string longLine = "Sense Code: 0x24 Qual 0x00 (" + std::string(60, 'y') + ") Fru 0x0";
    // The explanation in parentheses has 60 characters, of which the first 45 are kept.
    feedAll(q, {"CDB:  1E 00", "Sense Key: 0x5", longLine.c_str()});
    EXPECT_EQ(errorOf(q), std::string(45, 'y'));
    CdrecordParser r(nullptr);
    feedAll(r, {"CDB:  1E 00", "Sense Code: 0x24 Qual 0x00 Fru 0x0"});
    EXPECT_EQ(errorOf(r), "");
}

TEST(CdrecordParser, LinesThatEndTheRun) {
    // The stop flag is expected only where the parser itself breaks off at the last-chance line.
    // Messages lose the program name and path in front of them. The room needed for a further
    // session has its limit at 11250 blocks: 11249 remaining asks for a restart without
    // multi-session, 11250 goes on, and a single-session write goes on even with 100.
    static const struct {
        std::vector<const char*> lines;
        const char* message;
        bool stop;
    } cases[] = {
        {{"cdrecord: Cannot read first writable address"}, "can't read first writable address", false},
        {{"/usr/bin/X11/cdrecord: Trying to use high speed medium on low speed writer."},
         "Trying to use high speed medium on low speed writer.", false},
        {{"Re-load disk and hit <CR>"}, "Hardware error. Try again!", false},
        {{"wodim: WARNING: Data may not fit on current disk.", "Last chance to quit, starting real write in    9 seconds."},
         "may not fit", true},
        // A multi-session write without room for a further session.
        {{"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 11249",
          "Starting to write CD/DVD at speed 40 in real TAO mode for multi session.",
          "Last chance to quit, starting real write in    9 seconds."},
         "restartWithoutMulti", true},
        {{"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 11250",
          "Starting to write CD/DVD at speed 40 in real TAO mode for multi session.",
          "Last chance to quit, starting real write in    9 seconds."},
         "", false},
        {{"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 100",
          "Starting to write CD/DVD at speed 40 in real TAO mode for single session.",
          "Last chance to quit, starting real write in    9 seconds."},
         "", false},
    };
    for (const auto& c : cases) {
        // A new disc and parser for each case, because a remembered warning or block count would
        // change the outcome of the next.
        DiscInfo disc;
        CdrecordParser p(&disc);
        EXPECT_EQ(feedAll(p, c.lines), c.message) << c.lines.back();
        EXPECT_EQ(p.stopRequested(), c.stop) << c.lines.back();
    }
}

TEST(CdrecordParser, OverburnLetsADiscThatMayNotFitBeWritten) {
    DiscInfo disc;
    // With a single session the rule about room for a further session cannot interfere, so only
    // the overburn setting is tested.
    disc.singleSession = 1;
    CdrecordParser p(&disc);
    p.setOverburn(true);
    EXPECT_EQ(feedAll(p, {"WARNING: Data may not fit on current disk.", "Last chance to quit, starting real"}), "");
    CdrecordParser q(&disc);
    // The warning alone does not throw; it is remembered until the last-chance line, where the run
    // would be ended.
    q.feed("WARNING: Data may not fit on current disk.");
    EXPECT_EQ(errorOf(q), "may not fit");  // also without a sense record
}

TEST(CdrecordParser, UnitReadyQueries) {
    // Command 00 is TEST UNIT READY, the only one whose result says whether the drive is ready.
    // Sense code 3A means no medium, and its qualifier tells the tray apart: 01 is closed, 02 is
    // open. Code 04 with qualifier 01 is a drive still becoming ready, which counts neither as
    // ready nor as a closed tray.
    static const struct {
        std::vector<const char*> lines;
        bool ready, becoming, noMedium, closedOrReady;
    } cases[] = {
        {{"CDB:  00 00 00 00 00 00", "cmd finished after 0.000s timeout 40s"}, true, false, false, true},
        {{"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0", "cmd finished after 0.002s"},
         false, false, true, true},
        {{"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0", "cmd finished after 0.002s"},
         false, false, true, false},
        {{"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0"},
         false, true, false, false},
        // "cmd finished" with no command before it counts for nothing.
        {{"cmd finished after 0.000s timeout 40s"}, false, false, false, false},
        // INQUIRY finishing says nothing about the unit.
        {{"CDB:  12 00 00 00 24 00", "cmd finished after 0.001s timeout 40s"}, false, false, false, false},
    };
    for (const auto& c : cases) {
        // These queries work from the command records alone, so no DiscInfo is given.
        CdrecordParser p(nullptr);
        feedAll(p, c.lines);
        EXPECT_EQ(p.unitReady(), c.ready) << c.lines.back();
        EXPECT_EQ(p.becomingReady(), c.becoming) << c.lines.back();
        EXPECT_EQ(p.noMedium(), c.noMedium) << c.lines.back();
        EXPECT_EQ(p.trayClosedOrReady(), c.closedOrReady) << c.lines.back();
    }
}

TEST(CdrecordParser, BothInquiryBannersAndStartLinesOfEveryVersion) {
    static const struct {
        const char* line;
        int speed, single;
    } cases[] = {
        {"Starting to write CD/DVD at speed 40 in real TAO mode for single session.", 40, 1},
        {"Starting to write CD/DVD at speed  17.0 in real SAO mode for multi session.", 17, 0},
        {"Starting to write CD/DVD at speed 4 in write mode.", 4, 7},
        {"Starting to write CD/DVD at speed 0 in real TAO mode for single session.", 1, 1},
    };
    for (const auto& c : cases) {
        DiscInfo disc;
        // The 7 is a marker no line produces: the third case names no session kind and must leave
        // it untouched. A reported speed of 0 is stored as 1.
        disc.singleSession = 7;
        CdrecordParser p(&disc);
        // Both spellings of the banner are fed first to show that neither disturbs the speed and
        // session read from the start line.
        p.feed("Identifikation : 'CD-RW  CRX230E  '");
        p.feed("Identification : 'CD-RW CED-8083B '");
        p.feed(c.line);
        EXPECT_EQ(disc.speed, c.speed) << c.line;
        EXPECT_EQ(disc.singleSession, c.single) << c.line;
    }
}

TEST(CdrecordParser, PerhapsADvdWhenTheAtipGaveNoManufacturer) {
    DiscInfo disc;
    disc.manufacturerIndex = -1;
    CdrecordParser p(&disc);
    EXPECT_EQ(errorOf(p), "perhaps a DVD+RW");
    // The same parser gives a different answer after this change, so the disc is consulted when
    // the error text is asked for, not when the parser is made.
    disc.manufacturerIndex = -2;
    EXPECT_EQ(errorOf(p), "<none>");
}

TEST(CdrecordParser, CapacityHintAndBlankEstimate) {
    DiscInfo disc;
    int32_t total, current, usable;
    disc.blocksTotal = 359849;
    disc.blocksCurrent = 359849;
    disc.blocksRemaining = 300000;
    // Blocks are 2 KB each, so 359849 blocks give 719698 KB. Because the current value equals the
    // total, 11250 blocks are held back from the remaining ones: (300000 - 11250) * 2 = 577500 KB.
    CdrecordParser::capacityKBytes(disc, total, current, usable);
    EXPECT_EQ((std::vector<int>{total, current, usable}), (std::vector<int>{719698, 719698, (300000 - 11250) * 2}));
    // Once current differs from total, only 6750 blocks are held back, which leaves 586500 KB.
    disc.blocksCurrent = 300000;
    CdrecordParser::capacityKBytes(disc, total, current, usable);
    EXPECT_EQ(usable, (300000 - 6750) * 2);
    // Fewer blocks than are held back must give 0, not the negative (100 - 6750) * 2.
    disc.blocksRemaining = 100;
    CdrecordParser::capacityKBytes(disc, total, current, usable);
    EXPECT_EQ(usable, 0);

    EXPECT_EQ(CdrecordParser::blankSeconds("fast", 4, 0), 82);  // (240/4 + 9) * 1.2
    // Speed 0 is treated as 1, which also avoids a division by zero: (240 + 9) * 1.2 = 298.8, cut
    // to 298.
    EXPECT_EQ(CdrecordParser::blankSeconds("fast", 0, 0), 298);
    // Blanking the whole disc depends on its length: 359849 / 75 = 4797 seconds, / 4 = 1199, + 9 =
    // 1208, * 12 / 10 = 1449, cut to a whole number at each division.
    EXPECT_EQ(CdrecordParser::blankSeconds("all", 4, 359849), (359849 / 75 / 4 + 9) * 12 / 10);
    // With no block count the formula would give a mere 10 seconds, so a fixed 5760 is used
    // instead.
    EXPECT_EQ(CdrecordParser::blankSeconds("all", 4, 0), 5760);
}

TEST(CdrecordParser, TocTrackLines) {
    // Starts at -1 because 0 is a valid address; the first track then proves that the value was
    // really written.
    int32_t lba = -1;
    bool data = false;
    EXPECT_EQ(CdrecordParser::tocTrack("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1",
                                       lba, data), 1);
    EXPECT_EQ(lba, 0);
    EXPECT_TRUE(data);
    // The address comes from the number after "lba:", not from the one in parentheses, which is
    // four times as large. Control 4 marks a data track and 0 an audio track.
    EXPECT_EQ(CdrecordParser::tocTrack("track:   2 lba:     11400 (    45600) 02:34:00 adr: 1 control: 0 mode: 0",
                                       lba, data), 2);
    EXPECT_EQ(lba, 11400);
    EXPECT_FALSE(data);
    // The return value is the track number, so 0 can stand for "not a track"; the lead-out line
    // falls under that and is left to tocLeadOut.
    EXPECT_EQ(CdrecordParser::tocTrack("track:lout lba:     20000 (    80000) 04:28:50 adr: 1 control: 4 mode: -1",
                                       lba, data), 0);
    EXPECT_EQ(CdrecordParser::tocTrack("first: 1 last 2", lba, data), 0);

    int32_t blocks = -1;
    EXPECT_TRUE(CdrecordParser::tocLeadOut("track:lout lba:    335566 (  1342264) 74:36:16 adr: 1 control: 4 mode: -1",
                                           blocks));
    EXPECT_EQ(blocks, 335566);
    for (const char* other : {"track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1",
                              "track:lout lba:   -150 (  -600) 00:00:00 adr: 1 control: 4 mode: -1", "track:lout", ""}) {
        // A rejected line must leave the output alone, which the preset 7 shows. That holds for an
        // ordinary track, a negative address, a line cut short and an empty one.
        blocks = 7;
        EXPECT_FALSE(CdrecordParser::tocLeadOut(other, blocks)) << other;
        EXPECT_EQ(blocks, 7) << other;
    }
}

}  // namespace
}  // namespace pyrelle
