#pragma once
#include <cstdint>

#include "base/String.h"

namespace pyrelle {

class DiscInfo;

// Reads the verify tool's output one line at a time: progress in percent
// of the written size, the differences it reports and its last word.
class PyrecheckOutput {
public:
    static constexpr int OTHER = 0;
    static constexpr int PROGRESS = 1;
    static constexpr int ERROR = 2;

    // The written size (from the recorder's block counts) sizes the progress.
    explicit PyrecheckOutput(const DiscInfo& disc);

    int feed(const char* line);

    int32_t totalKBytes;
    int32_t percent = 0;
    int32_t errors = 0;
    String lastLine{""};
};

}  // namespace pyrelle
