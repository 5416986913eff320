#pragma once

namespace pyrelle {

class DiscInfo;

// dvd+rw-mediainfo's report, one line at a time: the kind of DVD mounted and
// whether it is blank (and, for a Blu-ray disc, whether it is formatted),
// the next track's free blocks and the fastest write speed go into the disc
// information. No I/O.
class MediaInfoParser {
public:
    explicit MediaInfoParser(DiscInfo& disc) : disc(disc) {}
    void feed(const char* line);
    // A "Mounted Media:" line named a medium this parser knows.
    bool sawMedium() const { return medium; }

    // dvd+rw-format's progress ("* formatting 12.5%", "* blanking 100.0"):
    // true with the percentage when the line is one.
    static bool formatProgress(const char* line, double& percent);

private:
    DiscInfo& disc;
    bool medium = false;
    bool capacities = false;  // the line after "READ FORMAT CAPACITIES:" comes next
};

}  // namespace pyrelle
