#pragma once
#include "audio/AudioToWAV.h"

namespace pyrelle {

// WAV data of any rate, channel count and sample size, converted by sox.
class WAVToWAV : public AudioToWAV {
public:
    WAVToWAV() = default;
    void start() override;
};

}  // namespace pyrelle
