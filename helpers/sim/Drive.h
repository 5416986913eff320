#pragma once
// One virtual drive: identity, tray, the disc in it with its tracks, and the
// faults armed on it. Stored as "key=value" lines in the drive's state file.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pyrelle::sim {

struct Track {
    Track(int number = 0, int session = 0, uint32_t start = 0, uint32_t length = 0, bool audio = false,
          uint32_t pregap = 0)
        : number(number), session(session), start(start), length(length), audio(audio), pregap(pregap)
    {
    }
    int number = 0;
    int session = 0;
    uint32_t start = 0;   // first block
    uint32_t length = 0;  // blocks (2048 bytes for data, 2352 for audio)
    bool audio = false;
    uint32_t pregap = 0;  // blocks of silence before start (audio tracks after the first)
    // CD-TEXT written with the track (Latin-1), empty when none.
    std::string title, performer;
};

struct Drive {
    int index = 0;
    std::string address;   // "bus,target,lun"
    std::string vendor, product, revision;
    std::vector<std::string> writes;  // media it can write
    int cdSpeed = 0, dvdSpeed = 0;    // maximum write speeds ("x") the drive reports; 0: none
    std::string spelling;             // "Identification" or "Identifikation"; empty: as the tool spells it
    int inquiryVersion = 5;           // 0 and 2 print the older header (Response Format 1)
    std::string device;               // an IDE device path ("/dev/hdc") it also answers to, or empty
    bool trayOpen = false;
    std::string medium = "none";      // none or one of kMediumNames
    bool closed = false;              // no further session can be added
    bool formatted = false;           // DVD+RW / DVD-RW formatted for overwriting, BD-R/BD-RE formatted
    uint32_t formatBlocks = 0;        // a formatted Blu-ray disc's capacity (by its spare area)
    // The write speeds ("x") the disc itself offers, fastest first, which may
    // be slower than the drive's own; empty: the usual ones of the medium.
    std::vector<double> writeSpeeds;
    std::vector<Track> tracks;
    std::string albumTitle, albumPerformer;  // CD-TEXT of the disc, empty when none
    std::map<std::string, int> faults;  // name -> remaining runs; -1 = until cleared

    bool hasDisc() const { return medium != "none"; }
    bool isDVD() const { return medium.rfind("DVD", 0) == 0; }
    bool isBD() const { return medium.rfind("BD-", 0) == 0; }
    // The media of growisofs: every disc but a CD.
    bool isDVDOrBD() const { return isDVD() || isBD(); }
    bool isRewritable() const
    {
        return medium == "CD-RW" || medium == "DVD-RW" || medium == "DVD+RW" || medium == "BD-RE";
    }
    bool canWrite(const std::string& m) const;
    bool writesDVD() const { return canWrite("DVD-R") || canWrite("DVD-RW") || canWrite("DVD+R") || canWrite("DVD+RW"); }
    bool writesBD() const { return canWrite("BD-R") || canWrite("BD-RE"); }
    bool blank() const { return tracks.empty(); }
    int sessionCount() const { return tracks.empty() ? 0 : tracks.back().session; }
    // First track of the last session (or null on a blank disc).
    const Track* lastSessionFirstTrack() const;
    uint32_t lastSessionStart() const;
    uint32_t endBlock() const;           // first block after the last track
    uint32_t capacity() const;           // blocks of the medium
    // Next block a new session starts at (after the lead-out/lead-in gap of CDs).
    uint32_t nextWritable() const;

    // Consumes one run of a fault: true when it fires.
    bool takeFault(const std::string& name);
    bool hasFault(const std::string& name) const;

    std::string serialize() const;
    // Parses the state text; false with a reason on malformed input.
    static bool parse(const std::string& text, Drive& drive, std::string& error);
};

extern const char* const kMediumNames[];    // the known media, null-terminated
extern const char* const kFaultNames[];     // the known faults, null-terminated
bool isKnownMedium(const std::string& medium);
bool isKnownFault(const std::string& fault);
// "6,4,2.4": write speeds in "x"; false (speeds untouched) when one is no speed.
bool parseWriteSpeeds(const std::string& text, std::vector<double>& speeds);

constexpr uint32_t kCdBlocks = 359849;     // 80 minute CD
constexpr uint32_t kDvdBlocks = 2295104;   // single-layer DVD
constexpr uint32_t kDvdMinusDlBlocks = 4171712;  // DVD-R DL
constexpr uint32_t kDvdPlusDlBlocks = 4173824;   // DVD+R DL
constexpr uint32_t kDvdPlusDlLayer0 = 2086912;   // the first layer of a DVD+R DL
// A single-layer Blu-ray disc: unformatted (a BD-R without defect
// management), then formatted with the least, the default and the largest
// spare area, as the drive lists its format capacities.
constexpr uint32_t kBdBlocks = 12219392;
constexpr uint32_t kBdMinSpareBlocks = 12088320;
constexpr uint32_t kBdDefaultSpareBlocks = 11826176;
constexpr uint32_t kBdMaxSpareBlocks = 5796864;
constexpr uint32_t kFirstSessionGap = 11400;
constexpr uint32_t kLaterSessionGap = 6900;

} // namespace pyrelle::sim
