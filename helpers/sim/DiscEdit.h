#pragma once
// Changes to a disc's contents made outside the recorders: preparing a disc
// from an image or another drive, and spoiling a byte for verify tests.
#include "BlockReader.h"
#include "SimStore.h"

#include <string>

namespace pyrelle::sim {

// Flips one byte of the last session: the first byte of its first non-empty
// file when it holds a file system, else a byte in the middle of its last
// track. Describes what was changed in what.
bool flipByte(const SimStore& store, const Drive& drive, std::string& what, std::string& error);

// Copies the disc (tracks, image and audio files) of drive from into drive to.
bool copyDisc(const SimStore& store, const Drive& from, Drive& to, std::string& error);

// Size in bytes and offset of the sample data of a WAV file; false when the
// file is not RIFF/WAVE (then the whole file is audio data).
bool wavDataRange(int fd, uint64_t& offset, uint64_t& size);

// Volume size in blocks from the primary volume descriptor of an image file
// or of a virtual drive's first session; 0 when there is none.
uint32_t isoVolumeBlocks(BlockReader& reader);

} // namespace pyrelle::sim
