#pragma once
// cdrecord-dummy: speaks like cdrecord (bus scan, inquiry with SCSI command
// records, TOC, ATIP, multi-session information, tray, blanking, writing)
// and really records the tracks on the virtual disc.
#include "Drive.h"
#include "SimStore.h"

#include <string>
#include <vector>

namespace pyrelle::sim {

class CdrecordDummy {
public:
    CdrecordDummy(SimStore& store, std::string name);
    int run(int argc, char** argv);

private:
    struct TrackArg {
        std::string path;
        bool audio = false;
        bool pad = false;
        bool isosize = false;
        long long tsize = -1;   // bytes, -1 when not given
        long long padsize = 0;  // bytes
        int sourceDrive = -1;   // a virtual drive given as the track (copies)
        int pregap = -1;  // sectors from pregap=, -1 when not given
        // From the track's .inf file (-useinfo): CD-TEXT, Latin-1.
        std::string title, performer, albumTitle, albumPerformer;
        // Worked out before writing:
        uint64_t dataOffset = 0;
        uint64_t bytes = 0;
        bool sizeKnown = true;
        uint32_t blocks = 0;
    };

    int fail(const std::string& message, int status = 255);
    bool parseArgs(const std::vector<std::string>& args);
    void readInfoFile(TrackArg& t);
    uint32_t pregapOf(size_t i, const Drive& drive) const;
    int refuseMedium(const Drive& drive);  // non-zero when cdrecord refuses the medium
    int usage(bool toError);
    int scanbus();
    int withDrive();
    int inquiry(Drive& drive);
    int prcap(Drive& drive);
    int checkdrive(Drive& drive);
    void printProfiles(const Drive& drive);
    void printScanFailure();
    bool speaksWodim() const { return bus_.tool == "wodim"; }
    bool loadMedium(Drive& drive);
    int toc(const Drive& drive);
    int atip(const Drive& drive);
    int msinfo(Drive& drive);
    int blank(Drive& drive);
    int write(Drive& drive);
    bool prepareTrack(TrackArg& t, const std::vector<Drive>& drives, std::string& error);
    bool writeTrack(Drive& drive, TrackArg& t, int number, uint32_t start, int imageFd, double speed,
                    bool& writeFault);
    void printBanner();
    void printInquiry(const Drive& drive);
    void printDriver(const Drive& drive);
    void printAtip(const Drive& drive);
    void senseRecord(const char* what, const char* cdb, int key, int code, int qual, const char* text);
    void countdown(bool dummyRun);
    bool consumeFault(Drive& drive, const char* fault);
    bool setTray(int index, bool open);
    // Whether the disc is still in the drive with the tray closed (a disc
    // taken out during a write fails the write as on a real drive).
    bool stillInDrive(int index);
    void mediumGone(uint32_t lba);
    void lockedMediumGone();

    SimStore& store_;
    std::string name_;
    std::vector<Drive> drives_;
    std::string dev_;
    int verbose_ = 0, scsiVerbose_ = 0;
    int speed_ = 0, gracetime_ = 9;
    bool dummy_ = false, multi_ = false, dao_ = false, overburn_ = false;
    bool text_ = false, useinfo_ = false;
    int defpregap_ = -1;  // sectors from defpregap=, -1 when not given
    bool doScanbus_ = false, doInq_ = false, doToc_ = false, doAtip_ = false, doMsinfo_ = false;
    bool doEject_ = false, doLoad_ = false, doVersion_ = false, doHelp_ = false;
    bool doPrcap_ = false, doCheckdrive_ = false;
    bool doSimImage_ = false;  // the kit's own: the path of the drive's disc image
    bool dieMidway_ = false, quitMidway_ = false, hang_ = false;
    bool fixateAfterError_ = false;  // a write error: cdrecord still fixates
    BusSettings bus_;
    std::string blankMode_;
    std::vector<TrackArg> tracks_;
};

} // namespace pyrelle::sim
