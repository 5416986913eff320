#include "recording/DiscInfo.h"

namespace pyrelle {

void DiscInfo::reset() {
    isBlank = -1;
    blocksTotal = 0;
    blocksCurrent = 0;
    blocksRemaining = 0;
    sectorSize = 2048;
    imageBlocks = 0;
    singleSession = 0;
    erasable = 0;
    imageKBytes = 0;
    firstTrackData = 0;
    lastSessionStart = -1;
    nextWritable = -1;
    manufacturerIndex = -2;
    // Only the DVD inquiry changes it, so every CD reads as a CD-R.
    mediumType = "CD-R";
    preparerID = "";
    speed = 1;
    formatted = -1;
    freeBlocks = -1;
    mediumSpeed = -1;
}

bool DiscInfo::rewritable() const {
    // A CD says it through its ATIP; a DVD or Blu-ray disc has none (what an
    // ATIP read leaves behind belongs to no disc), its profile names it.
    if (mediumType.startsWith("CD")) return erasable != 0 || mediumType.equals("CD-RW");
    return mediumType.equals("DVD+RW") || mediumType.equals("DVD-RW") || mediumType.equals("BD-RE");
}

}  // namespace pyrelle
