#pragma once
#include <cstdint>

namespace pyrelle {

class DiscInfo;
class String;

// Turns cdrecord's (or wodim's) output, one line at a time, into state: the
// SCSI sense data per command, the disc's capacity and write mode, the
// progress of the tracks and the reason of a failure. No I/O of its own.
class CdrecordParser {
public:
    static constexpr int COMMANDS = 256;
    static constexpr int TEXT_SIZE = 45;  // characters kept of a sense explanation
    // Blocks a further session needs (lead-in and lead-out).
    static constexpr int32_t SESSION_OVERHEAD = 11250;

    // Line kinds.
    static constexpr int OTHER = 0;
    static constexpr int CAPACITY = 1;
    static constexpr int PROGRESS = 2;

    // What the output said about one SCSI command.
    struct CommandRecord {
        int32_t senseKey;   // -1 until the command was seen
        int32_t senseCode;
        int32_t qualifier;
        String* text;       // owned; nullptr when none
        int32_t okCount;
    };

    // disc: where disc facts go (may be null: then they are not kept).
    explicit CdrecordParser(DiscInfo* disc);
    ~CdrecordParser();
    CdrecordParser(const CdrecordParser&) = delete;
    CdrecordParser& operator=(const CdrecordParser&) = delete;

    // Parses one line and returns its kind. Throws Exception* for the lines
    // that end a run; before "may not fit" and "restartWithoutMulti" it sets
    // stopRequested, and the caller terminates cdrecord before passing it on.
    int feed(const char* line);

    bool stopRequested() const { return stop; }
    void setOverburn(bool on) { overburn = on; }
    // Off for the run that already restarts without "-multi".
    void setRestartAllowed(bool on) { restartAllowed = on; }

    // A track was written to its end ("Track 01: 553 of 553 MB written"), or
    // a blank ran to its end ("Blanking time:"): the marks of a finished run.
    bool wroteTrack() const { return trackWritten; }
    bool blankFinished() const { return blanked; }
    // This run's ATIP said "Is not erasable".
    bool notErasable() const { return notErasableSeen; }

    // The reason of a failed run as a temporary (an Exception takes it, or the
    // caller deletes it), or nullptr.
    String* errorText() const;
    // Why a finished write, copy or blank run failed (a temporary, or nullptr
    // when it finished): a non-zero status gives errorText ("unknown cdrecord
    // error" without one), and for a blank of a disc that is not erasable
    // says so; a zero status without the lines of a finished run is
    // "the recorder ended without finishing the write".
    String* writeFailure(int status) const;
    String* blankFailure(int status) const;
    void getProgress(int32_t& done, int32_t& total) const;
    int32_t getFifo() const { return fifo; }
    int getLineKind() const { return lineKind; }
    int32_t getFirstFailedCommand() const { return firstFailed; }
    bool mayNotFit() const { return mayNotFitFlag; }
    const CommandRecord& record(int command) const { return records[command & 0xFF]; }

    // TEST UNIT READY as the last run with SCSI verbosity reported it.
    bool unitReady() const;
    bool becomingReady() const;
    bool noMedium() const;
    bool trayClosedOrReady() const;

    // The kilobytes of the "capacity" hint: total, free now, and usable
    // (free less what another session needs, never negative).
    static void capacityKBytes(const DiscInfo& disc, int32_t& total, int32_t& current, int32_t& usable);
    // A numbered track line of "-toc" output ("track:   1 lba: 0 ... control: 4
    // mode: 1"): its number (0 for any other line), start block and whether
    // it holds data (control bit 2).
    static int32_t tocTrack(const char* line, int32_t& lba, bool& data);
    // The lead-out line of the table of contents: the disc's length in
    // blocks; false for any other line.
    static bool tocLeadOut(const char* line, int32_t& blocks);
    // Seconds a blank is expected to take, stretched by a fifth.
    static int32_t blankSeconds(const char* mode, int32_t speed, int32_t blocksTotal);

private:
    CommandRecord records[COMMANDS];
    int32_t current;
    int32_t firstFailed;
    int32_t senseKey;
    bool mayNotFitFlag;
    bool overburn;
    bool stop;
    bool restartAllowed;
    bool capacitySeen;   // this run printed the capacity lines
    bool trackWritten;
    bool blanked;
    bool notErasableSeen;
    int lineKind;
    DiscInfo* disc;
    int32_t fifo;
    int32_t doneMB;
    int32_t trackMB;
    int32_t finishedTrack;  // number of the last track seen complete
    int32_t totalMB;
};

}  // namespace pyrelle
