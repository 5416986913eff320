#pragma once
#include <cstdint>

#include "base/String.h"

namespace pyrelle {

// What a client chose for its next burn. Lives in the connection object and
// is changed only by that connection's thread.
class BurnOptions {
public:
    static const int KEY_SIZE = 32;  // bytes kept of acceptKey, writeProtection, volumeID

    BurnOptions();

    // Every field to its reset value; the protocol number is kept. closeCD,
    // joliet and rockRidge default to on for protocol 1 only.
    void reset();

    int32_t protocol;
    String acceptKey;
    bool blankTOC;
    String bootImage;
    bool burnOffline;
    bool closeCD;
    int32_t copies;
    bool dao;
    int32_t gap;  // sectors of silence before each audio track but the first; -1: two seconds
    bool dvdVideo;
    bool format;
    bool hfs;
    bool hideContents;
    bool joliet;
    bool laserOff;
    bool normalise;  // audio tracks brought to one loudness
    String medium;
    String spareArea;  // a Blu-ray disc's spare area ("none", "min", "default", "max"); empty: the medium's own
    bool overburn;
    bool rejectEmptyCD;
    bool rejectWithoutUserID;
    bool rockRidge;
    int32_t speed;
    bool verify;
    String volumeID;
    String writeProtection;
};

}  // namespace pyrelle
