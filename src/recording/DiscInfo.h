#pragma once
#include <cstdint>

#include "base/String.h"

namespace pyrelle {

// What a connection knows about the disc in its writer and about the image
// it makes. Filled by the disc checks and the tool drivers; reset when the
// connection is made and before every wait for a disc.
class DiscInfo {
public:
    DiscInfo() { reset(); }
    void reset();
    // Whether the disc in the writer can be written again ("RW" in the
    // usage records), by the medium it reports.
    bool rewritable() const;

    int32_t isBlank;            // 1 blank, 0 holds data, -1 unknown
    int32_t blocksTotal;
    int32_t blocksCurrent;      // free before the write
    int32_t blocksRemaining;    // free after the write
    int32_t sectorSize;
    int32_t imageBlocks;        // 2048-byte blocks
    int32_t singleSession;
    int32_t erasable;
    int32_t imageKBytes;
    int32_t firstTrackData;
    int32_t lastSessionStart;   // -1 unknown
    int32_t nextWritable;       // -1 unknown
    int32_t manufacturerIndex;  // -1 none in the ATIP, -2 no ATIP read yet
    String mediumType;
    String preparerID;
    int32_t speed;
    // A Blu-ray disc's format from the inquiry's format capacities: 1
    // formatted, 0 unformatted, -1 unknown.
    int32_t formatted;
    // From dvd+rw-mediainfo: the free blocks of the next writable track and
    // the fastest write speed ("x") the medium offers; -1 when not reported.
    int32_t freeBlocks;
    int32_t mediumSpeed;
};

}  // namespace pyrelle
