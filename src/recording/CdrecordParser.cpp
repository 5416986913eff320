/*
 * Parses cdrecord's output with one chain of line tests in which the first match wins and later
 * lines build on earlier ones. A CDB line selects the command that the following sense and finish
 * lines describe, and a capacity warning is acted on only when the countdown line appears. feed
 * fills the command records, the progress counters and, when there is one, the caller's DiscInfo;
 * the query methods and failure texts read that state back. The static functions work from their
 * arguments alone.
 */
#include "recording/CdrecordParser.h"

#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/String.h"
#include "recording/DiscInfo.h"

namespace pyrelle {

CdrecordParser::CdrecordParser(DiscInfo* discInfo)
    : current(-1),
      firstFailed(-1),
      senseKey(0),
      mayNotFitFlag(false),
      overburn(false),
      stop(false),
      restartAllowed(true),
      capacitySeen(false),
      trackWritten(false),
      blanked(false),
      notErasableSeen(false),
      lineKind(OTHER),
      disc(discInfo),
      fifo(100),
      doneMB(0),
      trackMB(0),
      finishedTrack(0),
      totalMB(0) {
    // text must be null before the first line, because feed and the destructor both delete it.
    for (CommandRecord& r : records) {
        r.senseKey = -1;
        r.senseCode = 0;
        r.qualifier = 0;
        r.text = nullptr;
        r.okCount = 0;
    }
}

CdrecordParser::~CdrecordParser() {
    for (CommandRecord& r : records) delete r.text;
}

static bool contains(const char* line, const char* text) { return strstr(line, text) != nullptr; }

int CdrecordParser::feed(const char* line) {
    // Kind and fifo describe the latest line only, so a line without a fifo figure reads as 100.
    lineKind = OTHER;
    fifo = 100;
    int a = 0, b = 0, c = 0, d = 0, e = 0;
    unsigned int x = 0, y = 0;

    if (sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) == 3) {
        if (disc != nullptr) {
            disc->blocksTotal = a;
            disc->blocksCurrent = b;
            disc->blocksRemaining = c;
        }
        lineKind = CAPACITY;
        capacitySeen = true;
    } else if (contains(line, "Cannot read first writable address")) {
        throw new Exception("can't read first writable address");
    } else if (sscanf(line, "CDB: %x", &x) == 1) {
        // The first hex byte after "CDB:" is the SCSI opcode and indexes records: "CDB: 43 02"
        // selects entry 0x43, or 67. It stays current until the next CDB line.
        current = (int32_t)x;
        if (current >= 0 && current < COMMANDS) {
            CommandRecord& r = records[current];
            // Reissuing a command drops its old sense data but keeps okCount, which counts
            // successes over the parser's whole life.
            r.senseKey = 0;
            r.senseCode = 0;
            r.qualifier = 0;
            delete r.text;
            r.text = nullptr;
        }
    } else if (strncmp(line, "cmd finished", 12) == 0) {
        if (current >= 0 && current < COMMANDS) {
            CommandRecord& r = records[current];
            // Success means that no sense code line arrived since the CDB line, so a failure must
            // be reported before "cmd finished".
            if (r.senseKey == 0 && r.senseCode == 0 && r.qualifier == 0) r.okCount++;
        }
    } else if (sscanf(line, "Current Secsize: %d", &a) == 1) {
        if (disc != nullptr) disc->sectorSize = a;
    } else if (contains(line, "Is erasable")) {
        if (disc != nullptr) disc->erasable = 1;
    } else if (contains(line, "Is not erasable")) {
        if (disc != nullptr) disc->erasable = 0;
        notErasableSeen = true;
    } else if (contains(line, "Last chance to quit")) {
        if (mayNotFitFlag) {
            // Set before the throw, because Cdrecord::readLine checks stopRequested in its catch
            // block to decide whether to terminate.
            stop = true;
            throw new Exception("may not fit");
        }
        // Without -multi only when this run's capacity lines show that the
        // data fits and the room a further session needs is what is missing.
        if (restartAllowed && capacitySeen && disc != nullptr && disc->singleSession == 0 &&
            disc->blocksRemaining >= 0 && disc->blocksRemaining <= SESSION_OVERHEAD - 1) {
            stop = true;
            throw new Exception("restartWithoutMulti");
        }
    } else if (sscanf(line, "Manuf. index: %d", &a) == 1) {
        if (disc != nullptr) disc->manufacturerIndex = a;
    } else if (contains(line, "may not fit on current disk")) {
        // Overburning suppresses the warning, so setOverburn has to be called before this line is
        // fed.
        mayNotFitFlag = !overburn;
    } else if (contains(line, "Re-load disk and hit <CR>")) {
        throw new Exception("Hardware error. Try again!");
    } else if (sscanf(line, "Sense Code: %x Qual %x", &x, &y) == 2) {
        if (current >= 0 && current < COMMANDS) {
            if (firstFailed < 0) firstFailed = current;
            CommandRecord& r = records[current];
            // The key comes from the preceding "Sense Key:" line, while code and qualifier are on
            // this one.
            r.senseKey = senseKey;
            r.senseCode = (int32_t)x;
            r.qualifier = (int32_t)y;
            delete r.text;
            r.text = nullptr;
            const char* open = strchr(line, '(');
            if (open != nullptr) {
                const char* close = strchr(open + 1, ')');
                if (close != nullptr) {
                    // Counts the characters between the parentheses: "(medium not present)" gives
                    // 18. The cap below leaves room for the terminating zero.
                    size_t length = (size_t)(close - open - 1);
                    if (length > TEXT_SIZE) length = TEXT_SIZE;
                    char text[TEXT_SIZE + 1];
                    memcpy(text, open + 1, length);
                    text[length] = '\0';
                    r.text = new String(text);
                }
            }
        }
    } else if (sscanf(line, "Sense Key: %x", &x) == 1) {
        senseKey = (int32_t)x;
    } else if (sscanf(line, "Starting to write CD/DVD at speed %d", &a) == 1) {
        if (disc != nullptr) {
            disc->speed = a == 0 ? 1 : a;
            if (contains(line, "multi session")) {
                disc->singleSession = 0;
            } else if (contains(line, "single session")) {
                disc->singleSession = 1;
            }
        }
    } else if (sscanf(line, "Track %d: audio %d", &a, &b) == 2) {
        totalMB += b;
    } else if (sscanf(line, "Track %d: data %d", &a, &b) == 2) {
        totalMB += b;
    } else if ((d = sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &e)) >= 3) {
        lineKind = PROGRESS;
        if (b == c) {
            // A track's last line comes again at its end: it is added once.
            if (a != finishedTrack) doneMB += b;
            finishedTrack = a;
            // The finished track now counts in doneMB, so its partial figure must go or
            // getProgress would add it twice. After "100 of 553" done is 0 + 100; after "553 of
            // 553" it is 553 + 0.
            trackMB = 0;
            trackWritten = true;
        } else {
            trackMB = b;
        }
        fifo = d >= 4 ? e : 100;
    } else if (strncmp(line, "Blanking time:", 14) == 0) {
        blanked = true;
    } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
        throw new Exception("Trying to use high speed medium on low speed writer.");
    }
    return lineKind;
}

String* CdrecordParser::errorText() const {
    if (firstFailed < 0) {
        if (mayNotFitFlag) return scratch.append("may not fit");
        if (disc != nullptr && disc->manufacturerIndex == -1) return scratch.append("perhaps a DVD+RW");
        return nullptr;
    }
    const CommandRecord& r = records[firstFailed];
    // A failed command without an explanation yields an empty text, not nullptr, so failedRun does
    // not put its own message in its place.
    return scratch.append(r.text != nullptr ? r.text->cstr() : "");
}

static const char* const NOT_FINISHED = "the recorder ended without finishing the write";

static String* failedRun(const CdrecordParser& p) {
    String* text = p.errorText();
    return text != nullptr ? text : scratch.append("unknown cdrecord error");
}

String* CdrecordParser::writeFailure(int status) const {
    if (status != 0) return failedRun(*this);
    // A zero exit status alone is not proof of a write: a track line with equal figures must have
    // been seen.
    return trackWritten ? nullptr : scratch.append(NOT_FINISHED);
}

String* CdrecordParser::blankFailure(int status) const {
    // The drive's refusal reads as an incompatible medium; the reason is the disc.
    if (status != 0) return notErasableSeen ? scratch.append("the disc is not erasable: it cannot be blanked") : failedRun(*this);
    return blanked ? nullptr : scratch.append(NOT_FINISHED);
}

void CdrecordParser::getProgress(int32_t& done, int32_t& total) const {
    done = doneMB + trackMB;
    total = totalMB;
}

// Entry 0 is opcode 0x00, TEST UNIT READY. One success is enough, even if a later try fails.
bool CdrecordParser::unitReady() const { return records[0].okCount > 0; }

bool CdrecordParser::becomingReady() const {
    return records[0].senseCode == 0x04 && records[0].qualifier == 0x01;
}

bool CdrecordParser::noMedium() const { return records[0].senseCode == 0x3A; }

bool CdrecordParser::trayClosedOrReady() const {
    // 3A/01 is the SCSI code for no medium with the tray closed; a ready drive counts as well.
    return (records[0].senseCode == 0x3A && records[0].qualifier == 0x01) || unitReady();
}

void CdrecordParser::capacityKBytes(const DiscInfo& d, int32_t& total, int32_t& current, int32_t& usable) {
    // A disc whose free blocks equal its total is treated as empty and loses 11250 blocks, any
    // other 6750. With 360000 total, current and remaining blocks of 2048 bytes, 348750 are left;
    // f is 4 half-kilobytes per block, so usable is 697500 KB and total 720000 KB.
    int32_t free = d.blocksRemaining - (d.blocksCurrent == d.blocksTotal ? SESSION_OVERHEAD : 6750);
    if (free < 0) free = 0;
    int32_t f = d.sectorSize / 512;
    total = d.blocksTotal * f / 2;
    current = d.blocksCurrent * f / 2;
    usable = free * f / 2;
}

int32_t CdrecordParser::tocTrack(const char* line, int32_t& lba, bool& data) {
    int track = 0, start = 0;
    // The lead-out line has "lout" where a number is expected, so it fails here and leaves lba and
    // data untouched.
    if (sscanf(line, "track: %d lba: %d", &track, &start) != 2) return 0;
    lba = start;
    const char* control = strstr(line, "control:");
    int bits = 0;
    // Bit value 4 marks data, so control 4 and 6 both count, while 0 and 2 do not. A missing
    // control field reads as not data.
    data = control != nullptr && sscanf(control, "control: %d", &bits) == 1 && (bits & 4) != 0;
    return track;
}

bool CdrecordParser::tocLeadOut(const char* line, int32_t& blocks) {
    int start = 0;
    // A negative start is refused and blocks keeps its old value.
    if (sscanf(line, "track:lout lba: %d", &start) != 1 || start < 0) return false;
    blocks = start;
    return true;
}

int32_t CdrecordParser::blankSeconds(const char* mode, int32_t speed, int32_t blocksTotal) {
    int32_t s = speed > 0 ? speed : 1;
    int32_t expected;
    if (strstr(mode, "fast") != nullptr) {
        // At speed 4 a fast blank gives 240 / 4 + 9 = 69 seconds, returned as 82. A full blank of
        // 360000 blocks, at 75 blocks a second for single speed, gives 1209, returned as 1450.
        // With no known size, 4800 becomes 5760.
        expected = 240 / s + 9;
    } else if (blocksTotal > 0) {
        expected = blocksTotal / 75 / s + 9;
    } else {
        expected = 4800;
    }
    return expected * 12 / 10;
}

}  // namespace pyrelle
