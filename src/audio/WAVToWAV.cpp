/*
 * Uses the sox conversion itself as the decoder, without a resampler.
 */
#include "audio/WAVToWAV.h"

namespace pyrelle {

void WAVToWAV::start() { startStages(newSoxToCD(), nullptr); }

}  // namespace pyrelle
