#pragma once
#include <vector>

namespace pyrelle {

// Tracks brought to one loudness for a burn, never clipped: the loudness of
// each track from its ReplayGain track gain (when every track has one) or
// from the RMS level sox measures, its peak always measured by sox on the
// samples that will be written. The target is the loudest level every track
// reaches without clipping, so each gain is at most the track's headroom.
class Loudness {
public:
    // Headroom kept below full scale: sox dithers the changed samples.
    static constexpr double MARGIN_DB = 0.1;

    // The overall "Pk lev dB" and "RMS lev dB" of sox's stats on its
    // standard error; false when the text has not both. Silence gives
    // -infinity ("-inf").
    static bool parseStats(const char* text, double& peakDb, double& rmsDb);
    // sox's stats of a WAV file; false when sox fails.
    static bool measure(const char* wavPath, double& peakDb, double& rmsDb);
    // The gain in dB of each track from its loudness (dB, any common
    // reference; -infinity for silence, which keeps its level) and peak.
    static std::vector<double> gains(const std::vector<double>& loudness, const std::vector<double>& peaks);
    // A copy of in at gainDb, as 16-bit CD audio; false when sox fails.
    static bool apply(const char* in, const char* out, double gainDb);
};

}  // namespace pyrelle
