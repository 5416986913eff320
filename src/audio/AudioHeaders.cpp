/*
 * Extracts sample rate, channel count and length data from the headers of WAV, MP3, FLAC and Ogg
 * Vorbis files. The parse functions decode a block already in memory, while the MP3 finder and the
 * granule scanner take one byte per call and keep their state between calls, so a match may begin
 * anywhere in the stream. The read functions open the path, pass its bytes to these and fill the
 * caller's struct. Bad input throws, and the struct may be partly filled by then.
 */
#include "audio/AudioHeaders.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "audio/AudioTags.h"
#include "base/Exception.h"

namespace pyrelle {

namespace {

// Little-endian, at most 4 bytes: 44 AC 00 00 gives 0xAC44 = 44100.
uint32_t le(const unsigned char* at, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; i--) value = value << 8 | at[i];
    return value;
}

// Owns the stdio stream of one reader.
class InputFile {
public:
    explicit InputFile(const char* path) : file(fopen(path, "rbe")) {
        // A throwing constructor runs no destructor, so fclose never gets a null stream.
        if (file == nullptr) throw new Exception("Cannot open %s", path);
    }
    ~InputFile() { fclose(file); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int next() { return getc(file); }
    FILE* const file;
};

int64_t fileSize(const char* path) {
    struct stat st;
    // 0 also stands for a failed stat; readOggHeader then scans from the start of the file.
    return stat(path, &st) == 0 ? (int64_t)st.st_size : 0;
}

// Ogg Vorbis fields end abruptly only in a truncated file.
uint32_t readLE(InputFile& in, int bytes) {
    unsigned char b[4];
    for (int i = 0; i < bytes; i++) {
        int c = in.next();
        if (c == EOF) throw new Exception("Unexpected end of input stream");
        b[i] = (unsigned char)c;
    }
    return le(b, bytes);
}

}  // namespace

// ---- WAV

void parseWAVHeader(const unsigned char* b, int32_t count, WAVHeader& h) {
    if (count < 44 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WAVE", 4) != 0) {
        throw new Exception("is not a WAV");
    }
    // The fixed offsets presume a 16-byte fmt chunk with the data chunk right behind it.
    h.formatTag = (int32_t)le(b + 20, 2);
    if (h.formatTag != 1) throw new Exception("has an invalid format");
    h.channels = (int32_t)le(b + 22, 2);
    h.samplesPerSecond = (int32_t)le(b + 24, 4);
    h.bytesPerSecond = (int32_t)le(b + 28, 4);
    h.blockAlign = (int32_t)le(b + 32, 2);
    h.dataSize = le(b + 40, 4);
}

void readWAVHeader(const char* path, WAVHeader& header) {
    InputFile in(path);
    unsigned char bytes[44];
    size_t n = fread(bytes, 1, sizeof bytes, in.file);
    parseWAVHeader(bytes, (int32_t)n, header);
}

// ---- MP3

int32_t mp3BitRate(int32_t version, int32_t layer, int32_t index) {
    // ISO/IEC 11172-3 (MPEG-1) and 13818-3 (MPEG-2 low sampling frequencies).
    static const int16_t v1[3][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    };
    static const int16_t v2[3][15] = {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    };
    if (layer < 1 || layer > 3 || index < 0 || index > 14) return 0;
    // Index 0 is "free format", with no stated rate; 1 keeps it apart from the 0 for invalid
    // input.
    if (index == 0) return 1;
    return (version == 1 ? v1 : v2)[layer - 1][index];
}

// Bytes pass through up to three stages: skip counts down the body of a tag, tagHave from 0 to 9
// collects a possible tag header, and -1 means frames are searched by sync. Feeding must stop at
// the first true, because sync does not reset have after a hit.
bool MP3FrameFinder::feed(unsigned char byte, MP3Header& h) {
    int64_t at = offset++;
    if (skip > 0) {
        if (--skip == 0) tagHave = 0;  // another tag may follow
        return false;
    }
    if (tagHave < 0) return sync(byte, at, h);
    tag[tagHave++] = byte;
    if (tagHave <= 3) {
        if (byte == (unsigned char)"ID3"[tagHave - 1]) return false;
        // The bytes before were "I" or "ID": no part of a frame sync.
        tagHave = -1;
        return sync(byte, at, h);
    }
    if (tagHave < 10) return false;
    tagHave = -1;
    bool valid = tag[3] != 0xFF && tag[4] != 0xFF;
    int64_t size = 0;
    for (int i = 6; i < 10; i++) {
        if (tag[i] & 0x80) valid = false;
        // Each size byte carries 7 bits: 00 00 02 01 is 2 * 128 + 1 = 257. The ten header bytes
        // are not included, and they are already consumed here.
        size = size << 7 | tag[i];
    }
    if (valid) {
        skip = size + ((tag[5] & 0x10) ? 10 : 0);  // a footer follows the tag
        if (skip == 0) tagHave = 0;
        return false;
    }
    // Not a tag after all: its bytes after "ID3" are searched like any others.
    for (int i = 3; i < 10; i++) {
        // at is the offset of tag[9], so tag[i] lies at at - 9 + i.
        if (sync(tag[i], at - 9 + i, h)) return true;
    }
    return false;
}

bool MP3FrameFinder::sync(unsigned char byte, int64_t at, MP3Header& h) {
    // All twelve sync bits must be set, which leaves out MPEG-2.5, where the twelfth is 0.
    if (have == 1 && byte < 0xF0) have = 0;
    if (have == 2 && byte >= 0xF0) have = 0;  // bit rate index 15: no frame here
    if (have == 0) {
        if (byte == 0xFF) {
            bytes[have++] = byte;
            h.frameOffset = at;
        }
        return false;
    }
    bytes[have++] = byte;
    if (have < 4) return false;

    // FF FB 90 00 decodes as version 1, layer 3, index 9 = 128 kbit/s, 44100 Hz, 2 channels and
    // 128 * 125 = 16000 bytes per second.
    h.version = (bytes[1] & 0x08) ? 1 : 2;
    int layerBits = (bytes[1] >> 1) & 3;
    h.layer = layerBits == 0 ? 0 : 4 - layerBits;
    h.bitRate = mp3BitRate(h.version, h.layer, bytes[2] >> 4);
    static const int32_t rates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};
    h.samplesPerSecond = rates[h.version - 1][(bytes[2] >> 2) & 3];
    h.channels = (bytes[3] >> 6) == 3 ? 1 : 2;
    h.bytesPerSecond = h.bitRate * 125;
    return true;
}

void readMP3Header(const char* path, MP3Header& header) {
    InputFile in(path);
    MP3FrameFinder finder;
    for (;;) {
        int c = in.next();
        if (c == EOF) throw new Exception("is not a MP3");
        if (finder.feed((unsigned char)c, header)) break;
    }
    header.fileSize = fileSize(path);
}

// ---- FLAC

void parseFLACHeader(const unsigned char* b, size_t n, FLACHeader& h) {
    size_t at = AudioTags::id3v2Size(b, n);
    // "fLaC", then the STREAMINFO block first: its header and 34 bytes.
    if (at > n || n - at < 4 + 4 + 34 || memcmp(b + at, "fLaC", 4) != 0 || (b[at + 4] & 0x7F) != 0) {
        throw new Exception("is not a FLAC");
    }
    const unsigned char* info = b + at + 8;
    uint64_t bits = 0;
    // These 64 bits hold 20 of sample rate, 3 of channels - 1, 5 of bits per sample - 1 and 36 of
    // total samples (0 if unknown). 0A C4 42 F0 starts a stream of 44100 Hz, 2 channels and 16
    // bits.
    for (int i = 10; i < 18; i++) bits = bits << 8 | info[i];
    h.samplesPerSecond = (int32_t)(bits >> 44);
    h.channels = (int32_t)((bits >> 41) & 7) + 1;
    h.bitsPerSample = (int32_t)((bits >> 36) & 31) + 1;
    h.totalSamples = (int64_t)(bits & 0xFFFFFFFFFULL);
}

void readFLACHeader(const char* path, FLACHeader& header) {
    InputFile in(path);
    unsigned char bytes[10];
    size_t n = fread(bytes, 1, sizeof bytes, in.file);
    size_t skip = AudioTags::id3v2Size(bytes, n);
    unsigned char head[4 + 4 + 34];
    // The tag can be far larger than head, so it is seeked over, not read. Seeking past the end
    // succeeds; the short read after it makes the parser throw.
    if (skip > 0 && fseeko(in.file, (off_t)skip, SEEK_SET) != 0) throw new Exception("is not a FLAC");
    if (skip == 0) rewind(in.file);
    size_t got = fread(head, 1, sizeof head, in.file);
    parseFLACHeader(head, got, header);
}

// ---- Ogg Vorbis

void OggGranuleScanner::feed(unsigned char byte) {
    static const unsigned char capture[5] = {'O', 'g', 'g', 'S', 0};
    if (matched < 5) {
        if (byte == capture[matched]) {
            matched++;
        } else {
            // "O" occurs only once in the pattern, so restarting at 1 or 0 misses no match: in
            // "OggOggS" the second "O" begins the real one.
            matched = byte == 'O' ? 1 : 0;
        }
        return;
    }
    // matched runs on from 5 to 14 here, storing the header type in page[0] and the little-endian
    // granule position in page[1] to page[8].
    page[matched++ - 5] = byte;
    if (matched < 5 + 9) return;
    matched = 0;
    // Header type: 2 first page of a stream, 4 last page.
    if (page[0] & 0x06) {
        uint64_t g = 0;
        for (int i = 8; i >= 1; i--) g = g << 8 | page[i];
        // A later match overwrites this, so the last marked page fed wins.
        granule = (int64_t)g;
        kept = true;
    }
}

void readOggHeader(const char* path, OggHeader& header) {
    InputFile in(path);
    header.fileSize = fileSize(path);

    static const char ident[7] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    int matched = 0;
    while (matched < 7) {
        int c = in.next();
        if (c == EOF) throw new Exception("no Vorbis identification header");
        if (c == (unsigned char)ident[matched]) {
            matched++;
        } else {
            matched = c == 1 ? 1 : 0;
        }
    }
    header.vorbisVersion = readLE(in, 4);
    if (header.vorbisVersion > 0) {
        throw new Exception("unknown vorbis_version %u", header.vorbisVersion);
    }
    header.channels = (int32_t)readLE(in, 1);
    header.samplesPerSecond = (int32_t)readLE(in, 4);

    // Only the last 16 KB are scanned for the closing page. Without a match, or if the seek fails,
    // lastGranule stays 0.
    int64_t tail = header.fileSize > 16384 ? header.fileSize - 16384 : 0;
    header.lastGranule = 0;
    if (fseeko(in.file, (off_t)tail, SEEK_SET) != 0) return;
    OggGranuleScanner scanner;
    for (int c = in.next(); c != EOF; c = in.next()) scanner.feed((unsigned char)c);
    if (scanner.found()) header.lastGranule = scanner.lastGranule();
}

}  // namespace pyrelle
