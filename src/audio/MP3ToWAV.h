#pragma once
#include "audio/AudioToWAV.h"

namespace pyrelle {

// MP3 data decoded by mpg123, which resamples to 44100 Hz stereo itself.
class MP3ToWAV : public AudioToWAV {
public:
    MP3ToWAV() = default;
    void start() override;
};

}  // namespace pyrelle
