#pragma once
#include "audio/AudioToWAV.h"
#include "base/String.h"

namespace pyrelle {

// FLAC data decoded by flac into a WAV stream, which sox brings to CD format
// (flac writes the stream's own rate, channels and sample size). A damaged
// stream ends the track with flac's own reason, also when flac notices it
// only after the last byte (a bad frame at the end, a wrong MD5 signature).
class FLACToWAV : public AudioToWAV {
public:
    FLACToWAV() = default;
    void start() override;

    // flac's reason for failing, from its error output: the line naming the
    // error ("-: ERROR while decoding data") without the file name, with the
    // decoder state of the line after it when there is one. nullptr when the
    // text holds no such line. New String.
    static String* reasonOf(const char* errorText);

protected:
    bool failureEndsTrack() const override { return true; }
    String* failureMessage(const char* errorText) const override;
};

}  // namespace pyrelle
