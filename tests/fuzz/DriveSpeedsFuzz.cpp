// The reader of the measured speeds on any text: it never crashes, keeps at
// most the last samples of each drive and medium, only sound ones, and a fit
// of what it kept is a finite time.
#include <cmath>
#include <cstdlib>
#include <string>

#include "queues/DriveSpeeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& entry : pyrelle::DriveSpeeds::parse(text)) {
        if (entry.second.empty() || entry.second.size() > (size_t)pyrelle::DriveSpeeds::SAMPLES) abort();
        if (entry.first.find('\n') != std::string::npos) abort();
        for (const auto& s : entry.second)
            if (s.bytes < 0 || !(s.seconds > 0) || !std::isfinite(s.seconds)) abort();
        for (int64_t bytes : {(int64_t)0, (int64_t)1 << 20, (int64_t)4700000000LL}) {
            double t = pyrelle::DriveSpeeds::fit(entry.second, bytes);
            if (!std::isfinite(t) || t < 0) abort();
        }
    }
    return 0;
}
