/*
 * Models a virtual drive with the disc in it and converts that state to and from text. Positions
 * on the disc are not stored separately but derived from the track list, whose last entry has to
 * be the last one on the disc. Faults are counters that can be looked at or used up. serialize
 * writes key=value lines and parse reads them back into a Drive; track lines have to come before
 * the CD-TEXT lines, since texts are attached to tracks already read.
 */
#include "Drive.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace pyrelle::sim {

// The closing nullptr of this table and the next one is what ends the loop in inList, so it must
// stay last.
const char* const kMediumNames[] = {"CD-R",     "CD-RW",    "DVD-R", "DVD-RW", "DVD+R", "DVD+RW",
                                    "DVD-R-DL", "DVD+R-DL", "BD-R",  "BD-RE",  nullptr};
const char* const kFaultNames[] = {"write-error", "no-writable-address", "no-disc", "becoming-ready",
                                   "high-speed",  "unable-to-open",      "dvd-written", "verify-mismatch",
                                   "silent",      "die-midway",          "quit-midway", "hang",
                                   "format-stall", "format-fails",       "close-fails", nullptr};

namespace {

bool inList(const char* const* list, const std::string& s)
{
    for (; *list; ++list)
        if (s == *list)
            return true;
    return false;
}

// Empty fields are dropped, so "1,,2" gives two fields. A track line with an empty field therefore
// comes out short and can fail the field count in parse.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        if (!cur.empty())
            out.push_back(cur);
    return out;
}

bool toInt(const std::string& s, long& v)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    v = std::strtol(s.c_str(), &end, 10);
    // The whole string has to be a number: "12x" stops at the x and is refused, though v has been
    // set to 12 by then.
    return *end == '\0';
}

} // namespace

bool isKnownMedium(const std::string& medium) { return inList(kMediumNames, medium); }
bool isKnownFault(const std::string& fault) { return inList(kFaultNames, fault); }

bool parseWriteSpeeds(const std::string& text, std::vector<double>& speeds)
{
    std::vector<double> out;
    for (const std::string& f : split(text, ',')) {
        char* end = nullptr;
        // The range test is written as a negation so that it also refuses "nan", which strtod
        // accepts and which fails every comparison.
        double v = std::strtod(f.c_str(), &end);
        // No medium is written at 100x.
        if (*end != '\0' || !(v >= 0.1 && v < 100))
            return false;
        out.push_back(v);
    }
    if (out.empty())
        return false;
    // Fastest first: "4,16,8" becomes 16, 8, 4. The caller's list is replaced only once the whole
    // text has proved valid, so a refused text leaves it alone.
    std::sort(out.begin(), out.end(), [](double a, double b) { return a > b; });
    speeds = out;
    return true;
}

bool Drive::canWrite(const std::string& m) const
{
    for (const std::string& w : writes)
        if (w == m)
            return true;
    return false;
}

// With tracks in sessions 1, 1, 2, 2 this gives the third track. The pointer goes into the tracks
// vector, so adding or removing tracks can invalidate it.
const Track* Drive::lastSessionFirstTrack() const
{
    if (tracks.empty())
        return nullptr;
    int last = tracks.back().session;
    for (const Track& t : tracks)
        if (t.session == last)
            return &t;
    return nullptr;
}

uint32_t Drive::lastSessionStart() const
{
    const Track* t = lastSessionFirstTrack();
    // A blank disc gives 0, the same as a session that starts at block 0; use the track list to
    // tell them apart.
    return t ? t->start : 0;
}

uint32_t Drive::endBlock() const
{
    // This is the first block after the last track: start 1000 and length 300 give 1300.
    return tracks.empty() ? 0 : tracks.back().start + tracks.back().length;
}

uint32_t Drive::capacity() const
{
    // The dual-layer types are settled by their full names before the general DVD test at the end.
    if (medium == "DVD-R-DL")
        return kDvdMinusDlBlocks;
    if (medium == "DVD+R-DL")
        return kDvdPlusDlBlocks;
    if (isBD())
        return formatted && formatBlocks > 0 ? formatBlocks : kBdBlocks;
    return isDVD() ? kDvdBlocks : kCdBlocks;
}

uint32_t Drive::nextWritable() const
{
    if (tracks.empty())
        return 0;
    if (isBD())
        return (endBlock() + 31) / 32 * 32;  // next cluster
    if (isDVD())
        return (endBlock() + 15) / 16 * 16;  // next ECC block
    // On a CD the gap depends on how many sessions exist: the one after the first session has its
    // own size, later ones share another.
    return endBlock() + (sessionCount() == 1 ? kFirstSessionGap : kLaterSessionGap);
}

bool Drive::hasFault(const std::string& name) const
{
    auto it = faults.find(name);
    // Only looks and uses nothing up. A negative count is active as well, and a zero count is the
    // same as no entry.
    return it != faults.end() && it->second != 0;
}

bool Drive::takeFault(const std::string& name)
{
    auto it = faults.find(name);
    if (it == faults.end() || it->second == 0)
        return false;
    // A count of 2 answers true twice and is then erased. A negative count is not decreased, so
    // that fault stays until something else removes it.
    if (it->second > 0 && --it->second == 0)
        faults.erase(it);
    return true;
}

std::string Drive::serialize() const
{
    std::ostringstream out;
    out << "address=" << address << "\n"
        << "vendor=" << vendor << "\n"
        << "product=" << product << "\n"
        << "revision=" << revision << "\n"
        << "writes=";
    for (size_t i = 0; i < writes.size(); ++i)
        out << (i ? "," : "") << writes[i];
    out << "\n"
        << "speeds=" << cdSpeed << "," << dvdSpeed << "\n"
        << "inquiry=" << inquiryVersion << "\n";
    // Optional keys are left out when they hold nothing, and parse then leaves the field as it was
    // in the Drive it was given.
    if (!spelling.empty())
        out << "spelling=" << spelling << "\n";
    if (!device.empty())
        out << "device=" << device << "\n";
    out << "tray=" << (trayOpen ? "open" : "closed") << "\n"
        << "medium=" << medium << "\n"
        << "closed=" << (closed ? 1 : 0) << "\n"
        << "formatted=" << (formatted ? 1 : 0) << "\n";
    if (formatBlocks > 0)
        out << "formatBlocks=" << formatBlocks << "\n";
    // An empty list must not be written as a bare key, because parseWriteSpeeds refuses a text
    // without speeds.
    if (!writeSpeeds.empty()) {
        out << "writeSpeeds=";
        for (size_t i = 0; i < writeSpeeds.size(); ++i)
            out << (i ? "," : "") << writeSpeeds[i];
        out << "\n";
    }
    for (const Track& t : tracks)
        out << "track=" << t.number << "," << t.session << "," << t.start << "," << t.length << ","
            << (t.audio ? "audio" : "data") << "," << t.pregap << "\n";
    // CD-TEXT: one line per text, the text itself last (it holds no line feed).
    auto text = [&out](int track, const char* kind, const std::string& value) {
        if (!value.empty())
            out << "cdtext=" << track << "," << kind << "," << value << "\n";
    };
    // Track number 0 stands for the album. These lines follow the track lines because parse can
    // only attach a text to a track it has already read.
    text(0, "title", albumTitle);
    text(0, "performer", albumPerformer);
    for (const Track& t : tracks) {
        text(t.number, "title", t.title);
        text(t.number, "performer", t.performer);
    }
    for (const auto& f : faults)
        out << "fault=" << f.first << "," << f.second << "\n";
    return out.str();
}

// Fills d line by line and appends tracks, so pass a fresh Drive. On failure d keeps what was read
// before the bad line, and error names that line.
bool Drive::parse(const std::string& text, Drive& d, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first '=' separates, so a value may contain further ones.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = "line " + std::to_string(lineNo) + ": no '='";
            return false;
        }
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "address") {
            d.address = value;
        } else if (key == "vendor") {
            d.vendor = value;
        } else if (key == "product") {
            d.product = value;
        } else if (key == "revision") {
            d.revision = value;
        } else if (key == "writes") {
            d.writes = split(value, ',');
        } else if (key == "speeds") {
            std::vector<std::string> f = split(value, ',');
            long cd = 0, dvd = 0;
            // The size test comes first, so f[1] is not touched when a field is absent. The limits
            // also make the casts to int below harmless.
            if (f.size() != 2 || !toInt(f[0], cd) || !toInt(f[1], dvd) || cd < 0 || dvd < 0 || cd > 1000 || dvd > 1000) {
                error = "line " + std::to_string(lineNo) + ": bad speeds " + value;
                return false;
            }
            d.cdSpeed = int(cd);
            d.dvdSpeed = int(dvd);
        } else if (key == "inquiry") {
            long v = 5;
            if (!toInt(value, v) || v < 0 || v > 9) {
                error = "line " + std::to_string(lineNo) + ": bad inquiry version " + value;
                return false;
            }
            d.inquiryVersion = int(v);
        } else if (key == "spelling") {
            d.spelling = value;
        } else if (key == "device") {
            d.device = value;
        } else if (key == "tray") {
            d.trayOpen = value == "open";
        } else if (key == "medium") {
            // "none" is not in the table of media, so it is let through here as the value for an
            // empty drive.
            if (value != "none" && !isKnownMedium(value)) {
                error = "line " + std::to_string(lineNo) + ": unknown medium " + value;
                return false;
            }
            d.medium = value;
        } else if (key == "closed") {
            d.closed = value == "1";
        } else if (key == "formatted") {
            d.formatted = value == "1";
        } else if (key == "formatBlocks") {
            long blocks = 0;
            // The upper limit keeps the size within a full BD, and so within 32 bits.
            if (!toInt(value, blocks) || blocks < 0 || blocks > long(kBdBlocks)) {
                error = "line " + std::to_string(lineNo) + ": bad formatBlocks " + value;
                return false;
            }
            d.formatBlocks = uint32_t(blocks);
        } else if (key == "writeSpeeds") {
            if (!parseWriteSpeeds(value, d.writeSpeeds)) {
                error = "line " + std::to_string(lineNo) + ": bad writeSpeeds " + value;
                return false;
            }
        } else if (key == "track") {
            std::vector<std::string> f = split(value, ',');
            long n, s, st, len;
            long gap = 0;  // states written before pregaps were kept have none
            // Takes five or six fields, such as "1,1,0,300,data,150". The sixth is read only when
            // present, and gap keeps its 0 otherwise.
            if ((f.size() != 5 && f.size() != 6) || !toInt(f[0], n) || !toInt(f[1], s) || !toInt(f[2], st)
                || !toInt(f[3], len) || st < 0 || len < 0 || (f[4] != "data" && f[4] != "audio")
                || (f.size() == 6 && (!toInt(f[5], gap) || gap < 0))) {
                error = "line " + std::to_string(lineNo) + ": bad track " + value;
                return false;
            }
            d.tracks.push_back({int(n), int(s), uint32_t(st), uint32_t(len), f[4] == "audio", uint32_t(gap)});
        } else if (key == "cdtext") {
            // Splits at the first two commas only, so the text may hold commas: "2,title,Hello,
            // World" gives track 2 and "Hello, World". Without a first comma b is npos as well, so
            // one test covers both.
            size_t a = value.find(','), b = a == std::string::npos ? a : value.find(',', a + 1);
            long n;
            if (b == std::string::npos || !toInt(value.substr(0, a), n)) {
                error = "line " + std::to_string(lineNo) + ": bad cdtext " + value;
                return false;
            }
            std::string kind = value.substr(a + 1, b - a - 1), text = value.substr(b + 1);
            // Any kind other than "title" is taken as the performer.
            bool title = kind == "title";
            if (n == 0) {
                (title ? d.albumTitle : d.albumPerformer) = text;
            } else {
                // A text for a track number that has not been read is dropped without an error.
                for (Track& t : d.tracks)
                    if (t.number == n)
                        (title ? t.title : t.performer) = text;
            }
        } else if (key == "fault") {
            size_t comma = value.find(',');
            long count = -1;
            if (comma == std::string::npos || !toInt(value.substr(comma + 1), count)) {
                error = "line " + std::to_string(lineNo) + ": bad fault " + value;
                return false;
            }
            // The name is not checked against kFaultNames, and a repeated name takes the count of
            // its last line.
            d.faults[value.substr(0, comma)] = int(count);
        }
        // Unknown keys are kept out of the model but do not make the file unusable.
    }
    return true;
}

} // namespace pyrelle::sim
