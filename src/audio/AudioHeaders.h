#pragma once
#include <cstddef>
#include <cstdint>

namespace pyrelle {

// Readers of the headers of audio files on the server: format and length for
// the file listings, and whether a WAV file is CD audio already. Each takes
// a path, fills its record and throws Exception* "Cannot open <path>" when
// the file cannot be read, or the reader's own message for a broken file.
// The parsing itself works on bytes alone (the scanners below), so it can be
// checked with small byte fixtures.

struct WAVHeader {
    int32_t formatTag = 0;
    int32_t channels = 0;
    int32_t samplesPerSecond = 0;
    int32_t bytesPerSecond = 0;
    int32_t blockAlign = 0;
    uint32_t dataSize = 0;

    // 16-bit stereo at 44100 Hz: usable on a CD without conversion.
    bool isCDAudio() const { return channels == 2 && blockAlign == 4 && samplesPerSecond == 44100; }
    // Length in whole seconds; 0 when the rate is 0 (a broken header).
    int64_t seconds() const { return bytesPerSecond > 0 ? dataSize / bytesPerSecond : 0; }
};

struct MP3Header {
    int32_t channels = 0;
    int32_t samplesPerSecond = 0;  // -1 for the reserved value
    int32_t bytesPerSecond = 0;
    int64_t fileSize = 0;
    int64_t frameOffset = 0;  // offset of the first frame header
    int32_t version = 0;      // MPEG version 1 or 2
    int32_t layer = 0;        // 1, 2 or 3; 0 for the reserved value
    int32_t bitRate = 0;      // kbit/s; 0 when the layer is reserved

    int64_t seconds() const { return bytesPerSecond > 0 ? fileSize / bytesPerSecond : 0; }
};

struct OggHeader {
    int32_t channels = 0;
    int32_t samplesPerSecond = 0;
    int64_t fileSize = 0;
    int64_t lastGranule = 0;  // samples, from the last first-or-last page of a stream
    uint32_t vorbisVersion = 0;

    int64_t seconds() const { return samplesPerSecond > 0 ? lastGranule / samplesPerSecond : 0; }
};

struct FLACHeader {
    int32_t channels = 0;
    int32_t samplesPerSecond = 0;
    int32_t bitsPerSample = 0;
    int64_t totalSamples = 0;  // 0 when the encoder did not know it

    int64_t seconds() const { return samplesPerSecond > 0 ? totalSamples / samplesPerSecond : 0; }
};

// "is not a WAV", "has an invalid format".
void readWAVHeader(const char* path, WAVHeader& header);
// "is not a MP3".
void readMP3Header(const char* path, MP3Header& header);
// "no Vorbis identification header", "unknown vorbis_version <n>",
// "Unexpected end of input stream".
void readOggHeader(const char* path, OggHeader& header);

// "is not a FLAC": no "fLaC" (after an ID3v2 tag, which some taggers put
// in front) followed by its STREAMINFO block.
void readFLACHeader(const char* path, FLACHeader& header);
// The same from the first bytes of a file.
void parseFLACHeader(const unsigned char* bytes, size_t count, FLACHeader& header);

// The first 44 bytes of a WAV file (fewer when the file is shorter).
void parseWAVHeader(const unsigned char* bytes, int32_t count, WAVHeader& header);

// Finds the first MP3 frame header, fed one byte at a time. ID3v2 tags at
// the start are skipped whole: their text frames hold byte pairs such as the
// UTF-16 mark FF FE that would pass for a frame sync.
class MP3FrameFinder {
public:
    // True once the four header bytes are complete; they are then decoded
    // into the record (frameOffset, version, layer, bitRate, rate, channels).
    bool feed(unsigned char byte, MP3Header& header);

private:
    bool sync(unsigned char byte, int64_t at, MP3Header& header);

    int64_t offset = 0;  // bytes fed so far
    int tagHave = 0;     // bytes of a possible ID3v2 header collected; -1: none can start here
    unsigned char tag[10] = {0};
    int64_t skip = 0;    // tag bytes still to pass over
    int have = 0;        // frame header bytes matched so far
    unsigned char bytes[4] = {0, 0, 0, 0};
};

// Collects the granule position of the last page marked first or last of its
// stream, fed the bytes of the end of an Ogg file one at a time.
class OggGranuleScanner {
public:
    void feed(unsigned char byte);
    bool found() const { return kept; }
    int64_t lastGranule() const { return granule; }

private:
    int matched = 0;  // bytes of "OggS\0" matched, then of type and granule
    unsigned char page[14] = {0};
    bool kept = false;
    int64_t granule = 0;
};

// MPEG audio bit rate in kbit/s for version (1, 2), layer (1..3) and the
// 4-bit index; index 0 (free format) counts as 1, index 15 and layer 0 as 0.
int32_t mp3BitRate(int32_t version, int32_t layer, int32_t index);

}  // namespace pyrelle
