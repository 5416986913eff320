#pragma once
#include <cstdint>

namespace pyrelle {

// Reads mkisofs's messages one line at a time: the image size of a
// "-print-size" run, the written size and the progress of a real run.
class MkisofsOutput {
public:
    // What the last line told.
    static constexpr int OTHER = 0;
    static constexpr int EXTENTS_WRITTEN = 1;  // kbytes is the written size
    static constexpr int KBYTES = 2;           // kbytes is the size so far
    static constexpr int PERCENT = 3;          // percent is the progress

    int feed(const char* line);

    int32_t imageBlocks = 0;  // from "Total extents scheduled to be written"
    bool sizeKnown = false;
    int32_t kbytes = 0;
    double percent = 0.0;
};

}  // namespace pyrelle
