/*
 * Tests the readers of WAV, MP3, Ogg and FLAC headers, partly on files built byte by byte and
 * partly on files made by real encoders. Small builders assemble the header bytes, fixture()
 * writes them to a file, and the reader under test fills a header struct from its path. The built
 * files reach damaged and rare forms with exact offsets, while the encoded ones show that the
 * readers cope with what the tools write. Failures arrive as exceptions, whose message the tests
 * compare as a whole.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "AudioTestSupport.h"
#include "audio/AudioHeaders.h"

namespace pyrelle {
namespace {

// Lowest byte first, as WAV and Vorbis store numbers: le(0xFFFE, 2) gives FE FF. At most four
// bytes may be asked for, since v has 32 bits.
std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; i++) s += (char)(v >> (8 * i));
    return s;
}

// Builds the plain 44-byte header without any samples. The RIFF size leaves out its own first 8
// bytes, which makes it data + 36. Bits per sample follow from the alignment: 4 bytes for 2
// channels give 4 / 2 * 8 = 16. channels must not be 0, as it divides.
std::string wavHeader(int tag, int channels, int rate, int align, uint32_t data) {
    return "RIFF" + le(data + 36, 4) + "WAVE" + "fmt " + le(16, 4) + le(tag, 2) + le(channels, 2) +
           le(rate, 4) + le(rate * align, 4) + le(align, 2) + le(align / channels * 8, 2) + "data" +
           le(data, 4);
}

// The loops pass the same name for every case, so a file has to be read before the next call
// replaces it.
std::string fixture(const std::string& name, const std::string& bytes) {
    std::string path = AudioFixtures::path(name);
    writeText(path, bytes);
    return path;
}

TEST(WAVHeader, BrokenFilesAreRejected) {
    std::string good = wavHeader(1, 2, 44100, 4, 1000);
    std::string noRiff = good;
    noRiff[0] = 'X';
    std::string noWave = good;
    // Offset 8 is where "WAVE" starts, after "RIFF" and the four size bytes.
    noWave[8] = 'X';
    struct {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"40 bytes", good.substr(0, 40), "is not a WAV"},
        {"empty", "", "is not a WAV"},
        {"no RIFF", noRiff, "is not a WAV"},
        {"no WAVE", noWave, "is not a WAV"},
        {"format tag 3 (float)", wavHeader(3, 2, 44100, 8, 1000), "has an invalid format"},
        {"extensible", wavHeader(0xFFFE, 2, 44100, 4, 1000), "has an invalid format"},
    };
    for (auto& k : cases) {
        std::string path = fixture("broken.wav", k.bytes);
        // A new struct for each case keeps fields of an earlier one from hiding a missing
        // assignment.
        WAVHeader h;
        EXPECT_EQ(k.error, thrownMessage([&] { readWAVHeader(path.c_str(), h); })) << k.what;
    }
    std::string missing = AudioFixtures::path("missing.wav");
    WAVHeader h;
    EXPECT_EQ("Cannot open " + missing, thrownMessage([&] { readWAVHeader(missing.c_str(), h); }));
}

TEST(WAVHeader, FieldsOfRealFiles) {
    struct {
        int rate, channels, bits;
        bool cd;
    } cases[] = {{44100, 2, 16, true}, {22050, 1, 16, false}, {44100, 1, 16, false},
                 {8000, 1, 8, false}, {48000, 2, 16, false}};
    for (auto& k : cases) {
        std::string path = AudioFixtures::tone(k.rate, k.channels, 1, k.bits);
        WAVHeader h;
        readWAVHeader(path.c_str(), h);
        // Bytes of one sample across all channels: 2 * 16 / 8 = 4 for CD audio. The tones last one
        // second, so the data size below equals the byte rate, 44100 * 4 = 176400.
        int align = k.channels * k.bits / 8;
        EXPECT_EQ(1, h.formatTag);
        EXPECT_EQ(k.channels, h.channels);
        EXPECT_EQ(k.rate, h.samplesPerSecond);
        EXPECT_EQ(k.rate * align, h.bytesPerSecond);
        EXPECT_EQ(align, h.blockAlign);
        EXPECT_EQ((uint32_t)(k.rate * align), h.dataSize);
        EXPECT_EQ(1, h.seconds());
        EXPECT_EQ(k.cd, h.isCDAudio()) << k.rate << "/" << k.channels << "/" << k.bits;
    }
}

// A rate of 0 also makes the byte rate 0. The header is still accepted, and seconds() has to
// answer 0 for the 5000 data bytes instead of dividing by zero.
TEST(WAVHeader, ZeroRateGivesNoLength) {
    std::string path = fixture("zero.wav", wavHeader(1, 2, 0, 4, 5000));
    WAVHeader h;
    readWAVHeader(path.c_str(), h);
    EXPECT_EQ(0, h.bytesPerSecond);
    EXPECT_EQ(0, h.seconds());
}

// Two results are markers and no real rates: 1 stands for index 0, the free format, and 0 for what
// is not allowed, layer 0 or index 15.
TEST(MP3Header, BitRateTables) {
    struct {
        int version, layer, index, kbits;
    } cases[] = {{1, 1, 14, 448}, {1, 2, 14, 384}, {1, 3, 14, 320}, {1, 3, 9, 128},
                 {2, 1, 14, 256}, {2, 2, 14, 160}, {2, 3, 1, 8},    {2, 3, 8, 64},
                 {1, 3, 0, 1},    {2, 1, 0, 1},    {1, 0, 9, 0},    {1, 3, 15, 0}};
    for (auto& k : cases) {
        EXPECT_EQ(k.kbits, mp3BitRate(k.version, k.layer, k.index))
            << k.version << "/" << k.layer << "/" << k.index;
    }
}

// ID3v2 tag data in front: 10-byte header, then a payload holding false
// syncs, one of them with bit rate index 15.
std::string id3(const std::string& payload) {
    std::string s = "ID3";
    s += '\x03';
    s += '\x00';
    s += '\x00';
    uint32_t n = (uint32_t)payload.size();
    // The tag size is stored in four groups of 7 bits, highest first, with the top bit of each
    // byte clear. A payload of 200 bytes gives 00 00 01 48, since 200 = 128 + 72.
    for (int shift = 21; shift >= 0; shift -= 7) s += (char)((n >> shift) & 0x7F);
    return s + payload;
}

TEST(MP3Header, FirstFrameHeader) {
    // A UTF-16 text frame starts with FF FE, which would pass for a sync.
    std::string falseSyncs = std::string("\xFF\xE0\x00", 3) + "tag" +
                             std::string("\xFF\xFE\x54\x00", 4) + std::string("\xFF\xFB\xF0", 3);
    // Lengths are passed with the literals because many hold zero bytes, where a std::string made
    // from the bare literal would end. Offsets are sums of tag sizes: the false syncs and "abc"
    // make 16 bytes behind a 10-byte tag header, and the two tags take 14 and 10. In the case of
    // the rejected third byte, FF FB FF at offset 1 has bit rate index 15, yet its last FF begins
    // the valid header at 3, so the search must not skip the bytes it has rejected.
    struct {
        const char* what;
        std::string bytes;
        int64_t offset;
        int version, layer, bitRate, rate, channels;
    } cases[] = {
        {"MPEG-1 Layer III 128 kbit/s joint stereo", std::string("\xFF\xFB\x90\x64", 4), 0, 1, 3,
         128, 44100, 2},
        {"mono MPEG-2 after ID3v2", id3(falseSyncs + "abc") + std::string("\xFF\xF3\x48\xC4", 4),
         10 + 16, 2, 3, 32, 16000, 1},
        {"ID3 without a valid tag header", std::string("ID3\x03\x00\x00\x80\x00\x00\x00", 10) +
                                               std::string("\xFF\xFB\x90\x64", 4),
         10, 1, 3, 128, 44100, 2},
        {"two tags", id3(std::string("\xFF\xFE\x54\x00", 4)) + id3("") +
                         std::string("\xFF\xF3\x48\xC4", 4),
         14 + 10, 2, 3, 32, 16000, 1},
        {"rejected third byte starts the next sync", std::string("\x00\xFF\xFB\xFF\xFD\x50\x00", 7),
         3, 1, 2, 80, 44100, 2},
        {"MPEG-2 Layer I 22050 Hz dual channel", std::string("\xFF\xF7\xE0\x80", 4), 0, 2, 1, 256,
         22050, 2},
        {"free format", std::string("\xFF\xFB\x04\x00", 4), 0, 1, 3, 1, 48000, 2},
        {"reserved rate", std::string("\xFF\xFB\x9C\xC0", 4), 0, 1, 3, 128, -1, 1},
        {"reserved layer", std::string("\xFF\xF9\x90\x00", 4), 0, 1, 0, 0, 44100, 2},
    };
    for (auto& k : cases) {
        std::string path = fixture("frame.mp3", k.bytes);
        MP3Header h;
        EXPECT_EQ("", thrownMessage([&] { readMP3Header(path.c_str(), h); })) << k.what;
        EXPECT_EQ(k.offset, h.frameOffset) << k.what;
        EXPECT_EQ(k.version, h.version) << k.what;
        EXPECT_EQ(k.layer, h.layer) << k.what;
        EXPECT_EQ(k.bitRate, h.bitRate) << k.what;
        // 1 kbit/s is 1000 / 8 = 125 bytes per second, so 128 kbit/s gives 16000. The free
        // format's marker of 1 is multiplied in the same way.
        EXPECT_EQ(k.bitRate * 125, h.bytesPerSecond) << k.what;
        EXPECT_EQ(k.rate, h.samplesPerSecond) << k.what;
        EXPECT_EQ(k.channels, h.channels) << k.what;
        EXPECT_EQ((int64_t)k.bytes.size(), h.fileSize) << k.what;
    }
}

TEST(MP3Header, NoFrameIsNotAMP3) {
    // The last two come close to a frame: one stops after three of the four header bytes, the
    // other is complete but has the forbidden bit rate index 15.
    for (std::string bytes : {std::string(""), std::string("ID3 plain text"),
                              std::string("\xFF\xFB\x90", 3), std::string("\xFF\xFB\xF0\x00", 4)}) {
        std::string path = fixture("none.mp3", bytes);
        MP3Header h;
        EXPECT_EQ("is not a MP3", thrownMessage([&] { readMP3Header(path.c_str(), h); })) << bytes;
    }
    std::string missing = AudioFixtures::path("missing.mp3");
    MP3Header h;
    EXPECT_EQ("Cannot open " + missing, thrownMessage([&] { readMP3Header(missing.c_str(), h); }));
}

TEST(MP3Header, RealMonoFileWithTag) {
    std::string path = AudioFixtures::encoded("mp3", 22050, 1, 3);
    MP3Header h;
    readMP3Header(path.c_str(), h);
    EXPECT_GT(h.frameOffset, 10);  // after the ID3v2 tag
    EXPECT_EQ(1, h.channels);
    // 22050 Hz exists only in MPEG-2, 44100 Hz only in MPEG-1, so the rate given to the encoder
    // decides the version.
    EXPECT_EQ(2, h.version);
    EXPECT_EQ(3, h.layer);
    EXPECT_EQ(22050, h.samplesPerSecond);
    EXPECT_EQ(sizeOf(path), h.fileSize);
    EXPECT_GT(h.bytesPerSecond, 0);

    std::string stereo = AudioFixtures::encoded("mp3", 44100, 2, 3);
    // The struct is used again on purpose of the check: the mono MPEG-2 values from the first file
    // must all be replaced.
    readMP3Header(stereo.c_str(), h);
    EXPECT_EQ(2, h.channels);
    EXPECT_EQ(1, h.version);
    EXPECT_EQ(44100, h.samplesPerSecond);
}

// Makes a page header of 27 bytes and the body. Type 2 marks the first page of a stream and 4 the
// last; the granule position takes eight bytes, lowest first. The 13 bytes after it are filler, so
// no checksum is computed.
std::string oggPage(int type, uint64_t granule, const std::string& body) {
    std::string s = std::string("OggS", 4) + '\0' + (char)type;
    for (int i = 0; i < 8; i++) s += (char)(granule >> (8 * i));
    return s + std::string(13, '\x01') + body;  // serial, sequence, checksum, segments
}

// Thirty bytes: the version is at offset 7, the channels at 11 and the rate at 12. Bit rates,
// block sizes and the framing byte stay zero.
std::string identification(uint32_t version, int channels, int rate) {
    return std::string("\x01vorbis", 7) + le(version, 4) + (char)channels + le(rate, 4) +
           std::string(14, '\0');
}

TEST(OggHeader, IdentificationAndLastGranule) {
    std::string first = oggPage(2, 0, identification(0, 2, 44100));
    // The length has to come from the last page of type 4, not from the last page or the highest
    // granule: 441000 wins over the later, unmarked 999999. With no such page the result is 0. The
    // 40000 bytes of filler separate an early end page from the real one, whose 2646000 samples
    // are 60 seconds at 44100 Hz.
    struct {
        const char* what;
        std::string bytes;
        int64_t granule;
    } cases[] = {
        {"last page marked", first + oggPage(0, 5000, "audio") + oggPage(4, 10584000, "end"),
         10584000},
        {"unmarked pages after the last marked one",
         first + oggPage(4, 441000, "end") + oggPage(0, 999999, "junk"), 441000},
        {"only the first page", first, 0},
        {"pages of a large file, early ones out of reach",
         first + oggPage(4, 777, "early end") + std::string(40000, 'x') + oggPage(0, 1, "a") +
             oggPage(4, 2646000, "end"),
         2646000},
    };
    for (auto& k : cases) {
        std::string path = fixture("tone.ogg", k.bytes);
        OggHeader h;
        EXPECT_EQ("", thrownMessage([&] { readOggHeader(path.c_str(), h); })) << k.what;
        EXPECT_EQ(2, h.channels) << k.what;
        EXPECT_EQ(44100, h.samplesPerSecond) << k.what;
        EXPECT_EQ(0u, h.vorbisVersion) << k.what;
        EXPECT_EQ((int64_t)k.bytes.size(), h.fileSize) << k.what;
        EXPECT_EQ(k.granule, h.lastGranule) << k.what;
    }
}

TEST(OggHeader, BrokenFilesAreRejected) {
    // Cutting this packet to 9 bytes leaves two of the four version bytes, and cutting it to 13
    // leaves one byte of the rate. Both must fail as a short read and not yield a half-read
    // number.
    std::string id = identification(0, 2, 44100);
    struct {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"no identification", oggPage(2, 0, "\x03vorbis comments"), "no Vorbis identification header"},
        {"empty", "", "no Vorbis identification header"},
        {"version 1", oggPage(2, 0, identification(1, 2, 44100)), "unknown vorbis_version 1"},
        {"cut in the version", oggPage(2, 0, id.substr(0, 9)), "Unexpected end of input stream"},
        {"cut in the rate", oggPage(2, 0, id.substr(0, 13)), "Unexpected end of input stream"},
    };
    for (auto& k : cases) {
        std::string path = fixture("broken.ogg", k.bytes);
        OggHeader h;
        EXPECT_EQ(k.error, thrownMessage([&] { readOggHeader(path.c_str(), h); })) << k.what;
    }
    std::string missing = AudioFixtures::path("missing.ogg");
    OggHeader h;
    EXPECT_EQ("Cannot open " + missing, thrownMessage([&] { readOggHeader(missing.c_str(), h); }));
}

TEST(OggHeader, RealFourMinuteStream) {
    std::string wav = AudioFixtures::tone(44100, 1, 240);
    std::string ogg = AudioFixtures::path("four.ogg");
    ASSERT_EQ(0, runTool({envTool("AudioTestOggenc", "oggenc"), "-Q", "-q", "-1", "-o", ogg, wav}));
    OggHeader h;
    readOggHeader(ogg.c_str(), h);
    EXPECT_EQ(1, h.channels);
    EXPECT_EQ(44100, h.samplesPerSecond);
    // 240 seconds at 44100 Hz are 10584000 samples; the tolerance of 0.1 % is about a quarter of a
    // second.
    EXPECT_NEAR(10584000, h.lastGranule, 10584000 * 0.001);
    EXPECT_EQ(240, h.seconds());
    EXPECT_EQ(sizeOf(ogg), h.fileSize);
}

}  // namespace
}  // namespace pyrelle

namespace pyrelle {
namespace {

// flac's own files, also behind an ID3v2 tag as some taggers put it; the
// length in seconds for the listings.
TEST(FLACHeader, StreamInfoOfRealFiles) {
    std::string flac = AudioFixtures::encoded("flac", 48000, 1, 2, 24);
    std::string bytes = readText(flac);
    // The last size byte, 0A, announces the ten zero bytes that follow, so the FLAC stream begins
    // at offset 20.
    std::string tag = std::string("ID3\x03\x00\x00\x00\x00\x00\x0A", 10) + std::string(10, '\0');
    std::string tagged = fixture("tagged.flac", tag + bytes);
    for (const std::string& path : {flac, tagged}) {
        FLACHeader h;
        readFLACHeader(path.c_str(), h);
        EXPECT_EQ(48000, h.samplesPerSecond) << path;
        EXPECT_EQ(1, h.channels);
        EXPECT_EQ(24, h.bitsPerSample);
        EXPECT_EQ(96000, h.totalSamples);
        EXPECT_EQ(2, h.seconds());
    }
    // The marker alone, a file cut inside the STREAMINFO block, which ends at byte 42, and a
    // complete file whose marker is wrong.
    for (const std::string& broken : {std::string("fLaC"), bytes.substr(0, 30), "OggS" + bytes.substr(4)}) {
        FLACHeader h;
        // The reader throws a pointer, so the handler has to delete the exception after looking at
        // its message.
        try {
            readFLACHeader(fixture("broken.flac", broken).c_str(), h);
            ADD_FAILURE() << "no exception";
        } catch (Exception* e) {
            EXPECT_STREQ("is not a FLAC", e->message.cstr());
            delete e;
        }
    }
}

}  // namespace
}  // namespace pyrelle
