#pragma once
#include "audio/AudioToWAV.h"

namespace pyrelle {

// Ogg Vorbis data decoded by ogg123 into a WAV stream, which sox brings to
// CD format: ogg123 writes the stream's own rate and channel count.
class OggToWAV : public AudioToWAV {
public:
    OggToWAV() = default;
    void start() override;
};

}  // namespace pyrelle
