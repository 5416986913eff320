// How a finished recorder run is judged, one table for all tools: each row
// is a run in the shapes the real tools print (a captured run of the tool
// output fixtures, cut or extended by a few lines where the rule needs a
// shape no capture shows), the run's exit status, and the outcome the
// client is told ("" for a success).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/String.h"
#include "recording/CdrdaoParser.h"
#include "recording/CdrecordParser.h"
#include "recording/DiscInfo.h"
#include "recording/DvdFormatOutput.h"
#include "recording/GrowisofsParser.h"
#include "tools/Process.h"

namespace pyrelle {
namespace {

// Each value picks both the parser that reads the lines and the question asked of it at the end.
// GROWISOFS, ZEROING and DRY_RUN share one parser and differ only in the two flags given to
// failure; the two cdrecord values differ only in writeFailure against blankFailure.
enum Tool { GROWISOFS, ZEROING, DRY_RUN, FORMAT, CDRDAO, CDRECORD_WRITE, CDRECORD_BLANK };

// The text fed to the parser is the captured file without its first line, cut to keep lines, and
// then the row's own lines. Without a file only the row's own lines are fed and keep has no
// effect.
struct ToolRun {
    const char* name;
    Tool tool;
    const char* file;                // captured run, or nullptr
    // Counted after the description line: 8 keeps the second to the ninth line of the file. The
    // added lines below are not counted.
    int keep;                        // its first lines kept; -1 all
    std::vector<const char*> lines;  // after the file's lines
    int status;
    // Compared as a whole text, so a changed word in a parser's message fails the row. It starts
    // with "thrown: " where feeding a line is expected to throw.
    const char* outcome;
};

// Expected in the rows whose status is 0 but whose output stops before the end, since a clean exit
// status alone does not prove a finished disc.
const char* const NOT_FINISHED = "the recorder ended without finishing the write";

// Builds the run in the order a parser would see it, captured part first, so that a row can
// replace the end of a real run with another one.
std::vector<std::string> linesOf(const ToolRun& r) {
    std::vector<std::string> lines;
    if (r.file != nullptr) {
        std::ifstream in(std::string(PYRELLE_TOOL_OUTPUT) + "/" + r.file);
        // This check does not stop the test. A fixture that cannot be opened is reported by its
        // name, and the row goes on with its added lines alone.
        EXPECT_TRUE(in.good()) << r.file;
        std::string line;
        // It is read and dropped because no tool printed it. The loop after it reads a line before
        // it checks keep: with keep at 2 the third line is read, two are already stored, and it is
        // discarded.
        std::getline(in, line);  // the description line
        while (std::getline(in, line) && (r.keep < 0 || (int)lines.size() < r.keep)) lines.push_back(line);
    }
    // Added after the cut, so "keep 19, then an I/O error" puts the new error exactly where the
    // captured one stood.
    for (const char* l : r.lines) lines.push_back(l);
    return lines;
}

// The outcome: what a line threw, or what the finished run's judgement says.
std::string outcome(const ToolRun& r) {
    // The disc and the parsers are new for each row, so no progress or error of one run can reach
    // the next. All of them are built, but only the one that belongs to the row's tool is fed and
    // asked.
    DiscInfo disc;
    // Set before the parsers are given the disc's address, so that they find a disc of known size
    // from the start.
    disc.blocksTotal = disc.blocksCurrent = GrowisofsParser::DVD_BLOCKS;
    GrowisofsParser growisofs(&disc, "/dev/dvd");
    DvdFormatOutput format;
    CdrdaoParser cdrdao(&disc);
    CdrecordParser cdrecord(&disc);
    // Stays null if the judgement finds nothing wrong; a failure is a heap String that this
    // function must delete.
    String* failure = nullptr;
    try {
        // The first line that throws ends the run here: the lines after it are not fed and the
        // exit status is not judged.
        for (const std::string& line : linesOf(r)) {
            // Filled in by format.feed and not looked at, because this table is about the final
            // judgement and not the progress.
            double percent;
            switch (r.tool) {
                case FORMAT: format.feed(line.c_str(), percent); break;
                case CDRDAO: cdrdao.feed(line.c_str()); break;
                case CDRECORD_WRITE:
                case CDRECORD_BLANK: cdrecord.feed(line.c_str()); break;
                // Takes GROWISOFS, ZEROING and DRY_RUN. The lines are read the same way for all
                // three, and only the judgement below tells them apart.
                default: growisofs.feed(line.c_str()); break;
            }
        }
        switch (r.tool) {
            // The second argument marks a zeroing run and the third a dry run. With both false an
            // ordinary write is judged, which needs proof in the output that it was finished.
            case GROWISOFS: failure = growisofs.failure(r.status, false, false); break;
            case ZEROING: failure = growisofs.failure(r.status, true, false); break;
            case DRY_RUN: failure = growisofs.failure(r.status, false, true); break;
            case FORMAT: failure = format.failure(r.status); break;
            case CDRDAO: failure = cdrdao.failure(r.status); break;
            case CDRECORD_WRITE: failure = cdrecord.writeFailure(r.status); break;
            case CDRECORD_BLANK: failure = cdrecord.blankFailure(r.status); break;
        }
    } catch (Exception* e) {
        // The text is copied before the delete, as it belongs to the exception. Exceptions are
        // thrown as pointers here, so whoever catches one has to delete it.
        std::string m = e->message.cstr();
        delete e;
        return "thrown: " + m;
    }
    // A null failure becomes the empty text, which is how the table writes a success.
    std::string m = failure != nullptr ? failure->cstr() : "";
    delete failure;
    return m;
}

// Two rows expect this text, one with status 0 and one with status 5: the failed close decides,
// not the exit status. The sentence in front tells the client that the data itself was written.
const char* const CLOSE_FAILED =
    "the data was written but the session could not be closed: :-[ CLOSE SESSION (but try to continue) failed "
    "with SK=2h/ASC=04h/ACQ=07h]: Resource temporarily unavailable";
// Expected with and without a failed CLOSE TRACK after it, which shows that a later error does not
// replace the first one.
const char* const PCA_ERROR = ":-[ WRITE@LBA=0h failed with SK=3h/POWER CALIBRATION AREA ERROR]: Input/output error";
// Block 230540h is 2295104. Blocks are counted from 0, so on a DVD of 2295104 blocks the last one
// is 23053Fh and this write is the first beyond the end. The table expects this line as a success
// or as a failure, depending on the kind of run and how far it came.
const char* const ZERO_END = ":-[ WRITE@LBA=230540h failed with SK=5h/ASC=21h/ACQ=02h]: Invalid argument";

// Three things are weighed: the error lines, the exit status and whether the output reached its
// end. An error line gives the most exact reason. Without one, a non-zero status gives a general
// text, as for the run killed by signal 9 (Process::SIGNALLED + 9), which expects "growisofs
// failed". Status 0 without the end of the work gives NOT_FINISHED.
TEST(RunResults, EveryToolOnItsRealShapes) {
    // Many rows are variants of one capture that differ in a single point, so they should be
    // changed together. The complete zeroing capture succeeds as ZEROING but yields ZERO_END as
    // GROWISOFS. Cut to 13 lines, at 2.2 %, the same error fails even for ZEROING; cut to 19
    // lines, at 99.8 %, "No space left on device" succeeds while an I/O error at block 23053Fh,
    // still on the disc, fails.
    const ToolRun runs[] = {
        // growisofs: the first fatal line is the reason, never a later close
        // or reload line; a failed close after the data is its own failure.
        {"growisofs: 1560 MB written, CLOSE SESSION failing", GROWISOFS, "growisofs-Z-close-01.txt", -1, {}, 0,
         CLOSE_FAILED},
        {"... and with a non-zero status", GROWISOFS, "growisofs-Z-close-01.txt", -1, {}, 5, CLOSE_FAILED},
        {"growisofs: power calibration, then write failed", GROWISOFS, "growisofs-Z-error-05.txt", -1, {}, 5,
         PCA_ERROR},
        {"growisofs: write error, then the close fails too", GROWISOFS, "growisofs-Z-error-05.txt", -1,
         {"/dev/sr0: flushing cache", "/dev/sr0: closing track",
          ":-[ CLOSE TRACK failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error", "/dev/sr0: reloading tray"},
         1, PCA_ERROR},
        {"growisofs: BD-R out of range at block 0", GROWISOFS, "growisofs-BD-R-error-01.txt", -1, {}, 1,
         ":-[ WRITE@LBA=0h failed with SK=5h/LOGICAL BLOCK ADDRESS OUT OF RANGE]: No space left on device"},
        {"growisofs: behind a front end's prefix", GROWISOFS, nullptr, -1,
         {"BraseroGrowisofs stderr:  99.23% done, estimate finish Wed Feb 18 10:25:10 2009",
          "BraseroGrowisofs stderr: :-[ WRITE@LBA=148a0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error  ",
          "BraseroGrowisofs stderr: :-( write failed: Input/output error"},
         1, ":-[ WRITE@LBA=148a0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error"},
        {"growisofs: -M refused on a blank disc", GROWISOFS, "growisofs-M-blank-01.txt", -1, {}, 133,
         "thrown: :-( unable to pread64(2) primary volume descriptor: Input/output error; you most likely want to "
         "use -Z option."},
        {"growisofs: session added and closed", GROWISOFS, "growisofs-M-01.txt", -1, {}, 0, ""},
        {"growisofs: double layer written and closed", GROWISOFS, "growisofs-DL-02.txt", -1, {}, 0, ""},
        {"growisofs: killed after the image builder's last line", GROWISOFS, nullptr, -1,
         {"Executing 'genisoimage -r . | builtin_dd of=/dev/scd0 obs=32k seek=0'",
          "/dev/scd0: \"Current Write Speed\" is 4.1x1385KBps.",
          " 45.00% done, estimate finish Mon Dec 21 20:08:55 2026", "2222 extents written (4 MB)"},
         Process::SIGNALLED + 9, "growisofs failed"},
        {"growisofs: status 0 after the first progress lines only", GROWISOFS, "growisofs-Z-zero-01.txt", 8, {}, 0,
         NOT_FINISHED},
        {"growisofs: status 0, nothing printed", GROWISOFS, nullptr, -1, {}, 0, NOT_FINISHED},
        {"growisofs -dry-run: shows the command and ends", DRY_RUN, nullptr, -1,
         {"Executing 'genisoimage -r -J /tmp/data | builtin_dd of=/dev/sr0 obs=32k seek=0'"}, 0, ""},
        // Zeroing: the refused write past the end of the disc is its success.
        {"zeroing: 99.8 %, then Invalid argument", ZEROING, "growisofs-Z-zero-01.txt", -1, {}, 150, ""},
        {"zeroing: 99.8 %, then No space left on device", ZEROING, "growisofs-Z-zero-01.txt", 19,
         {":-[ WRITE@LBA=230540h failed with SK=5h/LOGICAL BLOCK ADDRESS OUT OF RANGE]: No space left on device",
          ":-( write failed: No space left on device", "/dev/dvd: flushing cache"},
         1, ""},
        {"zeroing: the same error at 2.2 %", ZEROING, "growisofs-Z-zero-01.txt", 13,
         {ZERO_END, ":-( write failed: Invalid argument", "/dev/dvd: flushing cache", "/dev/dvd: writing lead-out"},
         150, ZERO_END},
        {"zeroing: 99.8 %, then an I/O error", ZEROING, "growisofs-Z-zero-01.txt", 19,
         {":-[ WRITE@LBA=23053fh failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error",
          ":-( write failed: Input/output error"},
         133, ":-[ WRITE@LBA=23053fh failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error"},
        {"the zeroing run judged as a write", GROWISOFS, "growisofs-Z-zero-01.txt", -1, {}, 150, ZERO_END},
        // dvd+rw-format: a non-zero status or a run short of 100 % fails.
        {"format: blanked to 100 %", FORMAT, "dvd+rw-format-02.txt", -1, {}, 0, ""},
        {"format: power calibration fails", FORMAT, "dvd+rw-format-error-01.txt", -1, {}, 1,
         ":-[ PERFORM OPC failed with SK=3h/POWER CALIBRATION AREA ERROR]: Input/output error"},
        {"format: stops at 37.5 % with status 0", FORMAT, "dvd+rw-format-02.txt", 2,
         {"* formatting 12.5%", "* formatting 37.5%"}, 0, NOT_FINISHED},
        {"format: non-zero status, no error line", FORMAT, "dvd+rw-format-02.txt", 2, {}, 2,
         "dvd+rw-format failed (result 2)"},
        // cdrdao: the first ERROR: line that names a cause.
        {"cdrdao: write fails, then Writing failed and the eject", CDRDAO, "cdrdao-write-error-01.txt", -1, {}, 1,
         "ERROR: Write data failed: Medium Error, write error (sense 3/0C/00)."},
        {"cdrdao: copy refused, then CD copying failed.", CDRDAO, "cdrdao-copy-01.txt", -1, {}, 1,
         "ERROR: CD-TEXT: Language 0: PERFORMER field not defined for all tracks or disk."},
        {"cdrdao: only follow-ups", CDRDAO, nullptr, -1, {"ERROR: Writing failed.", "Waiting 5 seconds for ejecting..."},
         1, "Waiting 5 seconds for ejecting..."},
        {"cdrdao: written to the end", CDRDAO, "cdrdao-write-02.txt", -1, {}, 0, ""},
        {"cdrdao: status 0 after the first megabytes", CDRDAO, "cdrdao-write-02.txt", 24, {}, 0, NOT_FINISHED},
        // cdrecord: its own error; no restart without capacity lines.
        {"cdrecord: TAO write to the end", CDRECORD_WRITE, "wodim-write-tao-01.txt", -1, {}, 0, ""},
        {"cdrecord: status 0 before the track's end", CDRECORD_WRITE, nullptr, -1,
         {"Starting to write CD/DVD at speed 4 in write mode for multi session.",
          "Last chance to quit, starting real write    0 seconds. Operation starts.",
          "Track 01:   77 of  155 MB written (fifo 100%) [buf  96%]   4.1x."},
         0, NOT_FINISHED},
        {"cdrecord: no capacity lines, a write error glued to progress, Fixating after it", CDRECORD_WRITE, nullptr,
         -1,
         {"Starting to write CD/DVD at speed 4 in write mode for multi session.",
          "Last chance to quit, starting real write    0 seconds. Operation starts.",
          "Track 01:   12 of  155 MB written (fifo 100%) [buf  99%]   4.0x.wodim: Input/output error. write_g1: "
          "scsi sendcmd: no error",
          "CDB:  2A 00 00 00 17 70 00 00 1F 00", "status: 0x2 (CHECK CONDITION)",
          "Sense Key: 0x3 Medium Error, Segment 0", "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0",
          "cmd finished after 0.003s timeout 40s", "write track data: error after 25165824 bytes",
          "Writing  time:   12.407s", "Fixating...", "Fixating time:   22.109s"},
         255, "write error"},
        {"cdrecord: status 255 with no sense data", CDRECORD_WRITE, nullptr, -1, {}, 255, "unknown cdrecord error"},
        {"cdrecord: blank of a CD-R refused", CDRECORD_BLANK, "wodim-blank-cdr-01.txt", -1, {}, 255,
         "the disc is not erasable: it cannot be blanked"},
        {"cdrecord: a CD-RW blanked", CDRECORD_BLANK, "cdrecord-blank-01.txt", -1, {}, 0, ""},
        {"cdrecord: a blank that ends with status 0 at Performing OPC", CDRECORD_BLANK, "cdrecord-blank-01.txt", 48,
         {}, 0, NOT_FINISHED},
        {"cdrecord: no disc in the drive", CDRECORD_BLANK, "wodim-blank-02.txt", -1, {}, 255, "medium not present"},
    };
    // A row that fails does not stop the others, and its name is printed because the outcome texts
    // alone occur in several rows.
    for (const ToolRun& r : runs) EXPECT_EQ(outcome(r), r.outcome) << r.name;
}

// The restart without -multi: only when this run's capacity lines show that
// the data fits and the lead-in and lead-out of a further session do not.
TEST(RunResults, RestartWithoutMultiNeedsTheCapacityLines) {
    // The first three cases change only the remaining blocks: 11249 and 0 restart, as the data
    // still fits, while -20 means that it does not fit and a restart would not help. The last case
    // repeats the first with the restart forbidden.
    struct Case {
        // Fed ahead of the two start lines that all cases share; empty for a run that printed no
        // capacity.
        std::vector<const char*> lines;
        bool allowed;
        bool restart;
    } cases[] = {
        {{"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 11249"}, true, true},
        {{"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 0"}, true, true},
        {{"Blocks total: 359849 Blocks current: 20000 Blocks remaining: -20"}, true, false},
        {{}, true, false},
        {{"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 11249"}, false, false},
    };
    for (const Case& c : cases) {
        DiscInfo disc;
        // Zero is a value that leads to a restart in the second case. The case without capacity
        // lines must still not restart, so the parser may rely only on what it read in this run
        // and not on what the disc object holds.
        disc.blocksRemaining = 0;  // what an earlier run left
        CdrecordParser p(&disc);
        p.setRestartAllowed(c.allowed);
        // A copy, because the case's own list is still needed below to name a failing case.
        std::vector<const char*> lines = c.lines;
        lines.push_back("Starting to write CD/DVD at speed 40 in real TAO mode for multi session.");
        lines.push_back("Last chance to quit, starting real write in    9 seconds.");
        // Stays empty when no line throws, which is what the cases without a restart expect.
        std::string thrown;
        for (const char* l : lines) {
            // The try is inside the loop, so the lines after an exception are still fed, unlike in
            // outcome above.
            try {
                p.feed(l);
            } catch (Exception* e) {
                thrown = e->message.cstr();
                delete e;
            }
        }
        // The restart is signalled by an exception with exactly this text, not by a return value.
        EXPECT_EQ(thrown, c.restart ? "restartWithoutMulti" : "") << (c.lines.empty() ? "none" : c.lines[0]);
    }
}

}  // namespace
}  // namespace pyrelle
