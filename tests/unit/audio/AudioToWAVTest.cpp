#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "AudioTestSupport.h"
#include "audio/AudioToWAV.h"
#include "audio/FLACToWAV.h"
#include "audio/MP3ToWAV.h"
#include "audio/OggToWAV.h"
#include "audio/WAVToWAV.h"
#include "tools/Process.h"

namespace pyrelle {
namespace {

// A converter whose decoder is a shell script: cat passes bytes through
// unchanged, and scripts can die, stall or flood their error stream.
class ShellToWAV : public AudioToWAV {
public:
    explicit ShellToWAV(std::string s, std::string program = "sh")
        : script(std::move(s)), shell(std::move(program)) {}
    void start() override {
        Process* p = new Process(shell.c_str());
        p->addArg("-c");
        p->addArg("%s", script.c_str());
        startStages(p, nullptr);
    }

private:
    std::string script;
    std::string shell;
};

struct Outcome {
    std::string error;  // message of the first exception, "" for none
    int64_t total = 0;
    std::string track;  // the whole track file
    int64_t consumed = 0;   // client bytes read from the input
    int64_t announced = 0;  // client bytes announced until the first error
    int64_t dropped = 0;    // output bytes not stored
};

// What a session does with a track: putTrackData for each piece, then
// closeAudioTrack (whose exceptions are dropped, the header still written).
// After an error no more pieces are sent: the client got its "ERR".
// dropPiece: the number of the first piece of output not stored, as when
// the session's size limit refuses it (0: all stored).
Outcome convert(AudioToWAV& c, const std::string& input, int pieces, int64_t announced = -1,
                int dropPiece = 0) {
    std::string src = AudioFixtures::path("input.bin");
    writeText(src, input);
    std::string dst = AudioFixtures::path("track.wav");
    Outcome o;
    FILE* in = fopen(src.c_str(), "rb");
    FILE* out = fopen(dst.c_str(), "w+b");
    if (!in || !out) {
        ADD_FAILURE() << "cannot open fixture files";
        if (in) fclose(in);
        if (out) fclose(out);
        return o;
    }
    const char* piece;
    int32_t n;
    // The dropPiece-th output piece of the whole run is not stored, as when
    // the store refuses it; how output is cut into pieces depends on timing.
    int outPieces = 0;
    auto keep = [&](const char* p, int32_t len) {
        if (++outPieces == dropPiece)
            o.dropped += len;
        else
            fwrite(p, 1, (size_t)len, out);
    };
    try {
        c.start();
        c.setInput(in);
        int64_t size = announced >= 0 ? announced : (int64_t)input.size();
        int64_t sent = 0;
        for (int i = 1; i <= pieces; i++) {
            int64_t end = i == pieces ? size : size * i / pieces + 7 * i;  // uneven pieces
            c.addInput((int32_t)(end - sent));
            sent = end;
            o.announced = sent;
            while ((n = c.read(&piece)) > 0) keep(piece, n);
        }
    } catch (Exception* e) {
        o.error = e->message.cstr();
        delete e;
    }
    c.endOfInput();
    try {
        while ((n = c.read(&piece)) > 0) keep(piece, n);
    } catch (Exception* e) {
        if (o.error.empty()) o.error = e->message.cstr();
        delete e;
    }
    EXPECT_TRUE(c.writeHeader(out));
    o.total = c.getTotal();
    o.consumed = ftell(in);
    fclose(in);
    fclose(out);
    o.track = readText(dst);
    return o;
}

uint32_t le32(const std::string& b, size_t at) {
    return (uint32_t)(unsigned char)b[at] | (uint32_t)(unsigned char)b[at + 1] << 8 |
           (uint32_t)(unsigned char)b[at + 2] << 16 | (uint32_t)(unsigned char)b[at + 3] << 24;
}
uint32_t le16(const std::string& b, size_t at) {
    return (uint32_t)(unsigned char)b[at] | (uint32_t)(unsigned char)b[at + 1] << 8;
}

// The header of a CD audio track for the data that follows it.
void expectCDHeader(const std::string& t) {
    ASSERT_GE(t.size(), 44u);
    EXPECT_EQ("RIFF", t.substr(0, 4));
    EXPECT_EQ(t.size() - 8, le32(t, 4));
    EXPECT_EQ("WAVE", t.substr(8, 4));
    EXPECT_EQ("fmt ", t.substr(12, 4));
    EXPECT_EQ(16u, le32(t, 16));
    EXPECT_EQ(1u, le16(t, 20));
    EXPECT_EQ(2u, le16(t, 22));
    EXPECT_EQ(44100u, le32(t, 24));
    EXPECT_EQ(176400u, le32(t, 28));
    EXPECT_EQ(4u, le16(t, 32));
    EXPECT_EQ(16u, le16(t, 34));
    EXPECT_EQ("data", t.substr(36, 4));
    EXPECT_EQ(t.size() - 44, le32(t, 40));
}

// Tone facts of one channel of the CD samples after the header: the
// frequency from the zero crossings and the peak as a share of full scale.
struct Tone {
    double frequency = 0;
    double peak = 0;
};

Tone measure(const std::string& t, int channel) {
    Tone tone;
    size_t frames = (t.size() - 44) / 4;
    if (frames == 0) return tone;
    int crossings = 0;
    int last = 0;
    int peak = 0;
    for (size_t i = 0; i < frames; i++) {
        int v = (int16_t)le16(t, 44 + 4 * i + 2 * channel);
        if (std::abs(v) > peak) peak = std::abs(v);
        int sign = v > 200 ? 1 : v < -200 ? -1 : 0;  // ignore dither around zero
        if (sign != 0 && last != 0 && sign != last) crossings++;
        if (sign != 0) last = sign;
    }
    tone.frequency = crossings / 2.0 / (frames / 44100.0);
    tone.peak = peak / 32768.0;
    return tone;
}

struct Case {
    const char* kind;  // "mp3", "ogg", "wav": the upload type
    int rate;
    int channels;
    int bits;
    int seconds;
    int pieces;
};

std::string caseName(const testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    return std::string(c.kind) + "_" + std::to_string(c.rate) + "Hz_" +
           std::to_string(c.channels) + "ch_" + std::to_string(c.bits) + "bit_" +
           std::to_string(c.pieces) + "pieces";
}

class RealDecoders : public testing::TestWithParam<Case> {};

// Whatever the source's rate, channels and sample size, the track is CD
// audio of the same tone and the same duration.
TEST_P(RealDecoders, TrackIsCDAudioOfTheSameTone) {
    const Case& k = GetParam();
    std::string src = std::string(k.kind) == "wav"
                          ? AudioFixtures::tone(k.rate, k.channels, k.seconds, k.bits)
                          : AudioFixtures::encoded(k.kind, k.rate, k.channels, k.seconds, k.bits);
    std::unique_ptr<AudioToWAV> c(AudioToWAV::forType(k.kind));
    ASSERT_TRUE(c);
    Outcome o = convert(*c, readText(src), k.pieces);
    EXPECT_EQ("", o.error);
    EXPECT_EQ((int64_t)o.track.size(), o.total + 44);
    expectCDHeader(o.track);
    double seconds = (o.track.size() - 44) / 176400.0;
    EXPECT_NEAR(k.seconds, seconds, 0.1);
    for (int channel = 0; channel < 2; channel++) {
        Tone t = measure(o.track, channel);
        EXPECT_NEAR(440, t.frequency, 440 * 0.02) << "channel " << channel;
        EXPECT_NEAR(0.5, t.peak, 0.1) << "channel " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RealDecoders,
    testing::Values(Case{"mp3", 22050, 1, 16, 3, 3}, Case{"mp3", 44100, 2, 16, 3, 1},
                    Case{"mp3", 48000, 2, 16, 2, 2}, Case{"ogg", 22050, 1, 16, 3, 3},
                    Case{"ogg", 44100, 2, 16, 3, 1}, Case{"ogg", 48000, 2, 16, 2, 2},
                    Case{"wav", 22050, 1, 16, 3, 3}, Case{"wav", 44100, 2, 16, 3, 1},
                    Case{"wav", 8000, 1, 8, 2, 2}, Case{"flac", 48000, 1, 24, 2, 3},
                    Case{"flac", 22050, 2, 16, 2, 1}, Case{"flac", 96000, 2, 24, 1, 2}),
    caseName);

// Editors put chunks such as LIST after the samples; sox stops reading at
// the end of the data chunk, and the track must still succeed.
TEST(WAVToWAV, ChunksAfterTheSamplesAreDropped) {
    std::string wav = readText(AudioFixtures::tone(44100, 2, 3));
    std::string list = std::string("LIST") + std::string("\x40\x0d\x03\x00", 4) +
                       std::string(200000, 'x');
    std::string file = wav + list;
    uint32_t riff = (uint32_t)file.size() - 8;
    for (int i = 0; i < 4; i++) file[4 + i] = (char)(riff >> (8 * i));
    WAVToWAV c;
    Outcome o = convert(c, file, 2);
    EXPECT_EQ("", o.error);
    EXPECT_EQ((int64_t)file.size(), o.consumed);
    EXPECT_EQ(3 * 176400, o.total);
    expectCDHeader(o.track);
}

// The offset and size of the data chunk of a WAV file made by sox.
std::pair<size_t, size_t> dataChunk(const std::string& wav) {
    size_t at = 12;
    while (at + 8 <= wav.size()) {
        size_t size = le32(wav, at + 4);
        if (wav.compare(at, 4, "data") == 0) return {at + 8, size};
        at += 8 + size + (size & 1);
    }
    return {0, 0};
}

// FLAC is lossless and CD audio needs no conversion: the track holds the
// very samples the file was made from, however the upload is cut.
TEST(FLACToWAV, TrackHoldsTheSourceSamples) {
    std::string wav = readText(AudioFixtures::tone(44100, 2, 3));
    std::string flac = readText(AudioFixtures::encoded("flac", 44100, 2, 3));
    std::pair<size_t, size_t> data = dataChunk(wav);
    ASSERT_EQ(3u * 176400, data.second);
    for (int pieces : {1, 4}) {
        FLACToWAV c;
        Outcome o = convert(c, flac, pieces);
        EXPECT_EQ("", o.error) << pieces;
        expectCDHeader(o.track);
        ASSERT_EQ(data.second + 44, o.track.size()) << pieces;
        EXPECT_TRUE(o.track.compare(44, std::string::npos, wav, data.first, data.second) == 0) << pieces;
    }
}

// A damaged stream ends the track with flac's reason, whether flac gives up
// while bytes are still due or only once it has read them all.
TEST(FLACToWAV, DamagedStreamGivesFlacsReason) {
    std::string flac = readText(AudioFixtures::encoded("flac", 44100, 2, 3));
    std::string scrambled = flac;
    for (size_t i = 8192; i < scrambled.size(); i += 7) scrambled[i] ^= 0x55;
    std::string noise(50000, 0);
    uint32_t x = 7;
    for (char& b : noise) {
        x = x * 1664525 + 1013904223;
        b = (char)(x >> 24);
    }
    struct {
        const char* name;
        std::string input;
        const char* reason;
    } cases[] = {
        {"scrambled frames", scrambled, "flac: ERROR"},
        {"cut short", flac.substr(0, flac.size() / 2), "flac: ERROR"},
        {"no FLAC at all", noise, "flac: The input file is either not a FLAC file or is corrupted."},
    };
    for (auto& k : cases) {
        FLACToWAV c;
        Outcome o = convert(c, k.input, 2);
        EXPECT_EQ(0u, o.error.find(k.reason)) << k.name << ": " << o.error;
        EXPECT_EQ(o.announced, o.consumed) << k.name;
    }
}

// flac's reason as it prints it, from runs of the real program.
TEST(FLACToWAV, ReasonFromFlacsErrorOutput) {
    std::string error = readText(std::string(PYRELLE_TOOL_OUTPUT) + "/flac-decode-error-01.txt");
    std::string done = readText(std::string(PYRELLE_TOOL_OUTPUT) + "/flac-decode-01.txt");
    struct {
        std::string text;
        const char* reason;  // nullptr: none found
    } cases[] = {
        {error, "flac: ERROR while decoding data, state = FLAC__STREAM_DECODER_READ_FRAME"},
        {done, nullptr},
        {"-: ERROR, MD5 signature mismatch\n", "flac: ERROR, MD5 signature mismatch"},
        {"-: ERROR during decoding\n   state = FLAC__STREAM_DECODER_END_OF_STREAM\n\nThe FLAC stream may",
         "flac: ERROR during decoding, state = FLAC__STREAM_DECODER_END_OF_STREAM"},
        {"-: ERROR while decoding metadata", "flac: ERROR while decoding metadata"},
        {"-: *** Got error code 0:FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC\n\nThe input file is either not a "
         "FLAC file or is corrupted.  If you are\nconvinced it is",
         "flac: The input file is either not a FLAC file or is corrupted."},
        {"x: *** Got error code 1:FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER\n*** Got error code 0:LOST",
         "flac: Got error code 1:FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER"},
        {"", nullptr},
    };
    for (auto& k : cases) {
        std::unique_ptr<String> reason(FLACToWAV::reasonOf(k.text.c_str()));
        if (k.reason == nullptr) {
            EXPECT_FALSE(reason) << reason->cstr();
        } else {
            ASSERT_TRUE(reason) << k.reason;
            EXPECT_STREQ(k.reason, reason->cstr());
        }
    }
}

TEST(AudioToWAV, TypesChooseTheirDecoder) {
    struct {
        const char* type;
        const char* expected;
    } cases[] = {{"mp3", "MP3"}, {"MP3", "MP3"}, {"Ogg", "Ogg"}, {"wav", "WAV"}, {"WAV", "WAV"}, {"FLAC", "FLAC"},
                 {"dir", nullptr}, {"iso", nullptr}, {"", nullptr}};
    for (auto& k : cases) {
        std::unique_ptr<AudioToWAV> c(AudioToWAV::forType(k.type));
        const char* got = dynamic_cast<MP3ToWAV*>(c.get())   ? "MP3"
                          : dynamic_cast<OggToWAV*>(c.get()) ? "Ogg"
                          : dynamic_cast<WAVToWAV*>(c.get()) ? "WAV"
                          : dynamic_cast<FLACToWAV*>(c.get()) ? "FLAC"
                                                             : nullptr;
        EXPECT_STREQ(k.expected, got) << k.type;
    }
}

TEST(AudioToWAV, HeaderDescribesCDAudioOfTheGivenLength) {
    unsigned char h[44];
    AudioToWAV::makeHeader(1000, h);
    const unsigned char expected[44] = {
        'R', 'I', 'F', 'F', 0x0c, 0x04, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xac, 0, 0, 0x10, 0xb1, 0x02, 0,
        4, 0, 16, 0, 'd', 'a', 't', 'a', 0xe8, 0x03, 0, 0};
    EXPECT_EQ(0, memcmp(expected, h, 44));
}

// Bytes not yet taken by the decoder when a piece is consumed come out with
// the next piece or at the close; nothing is lost, doubled or reordered.
TEST(AudioToWAV, BytesPassThroughInOrderAcrossPieces) {
    std::string data(1 << 20, 0);
    uint32_t x = 12345;
    for (char& b : data) {
        x = x * 1103515245 + 12345;
        b = (char)(x >> 16);
    }
    for (int pieces : {1, 3, 7}) {
        ShellToWAV c("exec cat");
        Outcome o = convert(c, data, pieces);
        EXPECT_EQ("", o.error) << pieces;
        EXPECT_EQ((int64_t)data.size(), o.total) << pieces;
        ASSERT_EQ(data.size() + 44, o.track.size()) << pieces;
        EXPECT_TRUE(o.track.compare(44, std::string::npos, data) == 0) << pieces;
        expectCDHeader(o.track);
    }
}

// When output could not be stored, the header still matches the file.
TEST(AudioToWAV, HeaderDescribesWhatTheTrackHolds) {
    ShellToWAV c("exec cat");
    Outcome o = convert(c, std::string(100000, 'a'), 1, -1, 3);
    EXPECT_EQ(100000, o.total);
    EXPECT_GT(o.dropped, 0);
    EXPECT_EQ(100000 + 44 - o.dropped, (int64_t)o.track.size());
    expectCDHeader(o.track);
}

// A decoder that fills its error pipe before it reads anything must not
// stall the conversion.
TEST(AudioToWAV, ChattyDecoderDoesNotStall) {
    alarm(60);  // a hang ends the test program instead of the whole run
    ShellToWAV c("head -c 1000000 /dev/zero >&2; exec cat");
    Outcome o = convert(c, std::string(300000, 'a'), 2);
    alarm(0);
    EXPECT_EQ("", o.error);
    EXPECT_EQ(300000, o.total);
}

TEST(AudioToWAV, InputEndingEarlyIsReported) {
    ShellToWAV c("exec cat");
    Outcome o = convert(c, std::string(5000, 'a'), 1, 10000);
    EXPECT_EQ("unexpected end of inStream", o.error);
    EXPECT_EQ(5000, o.consumed);
    EXPECT_EQ(5000, o.total);  // what was sent is still converted
    expectCDHeader(o.track);
}

// A decoder that ends while client bytes are due: the rest of the bytes is
// consumed (the protocol stream stays in step) and the error given, unless
// the decoder finished cleanly and just did not want the rest.
TEST(AudioToWAV, DecoderEndingWhileBytesAreDue) {
    struct {
        const char* script;
        const char* program;
        const char* error;
    } cases[] = {
        {"head -c 3000 >/dev/null; exit 3", "sh", "unexpected end of converter"},
        {"head -c 3000 >/dev/null; kill -9 $$", "sh", "unexpected end of converter"},
        {"exec cat", "pyrelle-no-such-decoder", "unexpected end of converter"},
        {"head -c 3000; exit 0", "sh", ""},
    };
    for (auto& k : cases) {
        auto began = std::chrono::steady_clock::now();
        {
            ShellToWAV c(k.script, k.program);
            Outcome o = convert(c, std::string(500000, 'a'), 3);
            EXPECT_EQ(k.error, o.error) << k.script;
            EXPECT_EQ(o.announced, o.consumed) << k.script;
            if (k.error[0] == 0) {
                EXPECT_EQ(500000, o.consumed);
            }
            EXPECT_EQ((int64_t)o.track.size(), o.total + 44) << k.script;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << k.script;
    }
}

// Garbage for every real decoder: an error or an (empty) track whose header
// matches it; never a hang.
TEST(AudioToWAV, GarbageInput) {
    std::string garbage(1 << 20, 0);
    uint32_t x = 99;
    for (char& b : garbage) {
        x = x * 1664525 + 1013904223;
        b = (char)(x >> 24);
    }
    alarm(120);
    for (const char* type : {"mp3", "ogg", "wav"}) {
        std::unique_ptr<AudioToWAV> c(AudioToWAV::forType(type));
        Outcome o = convert(*c, garbage, 2);
        EXPECT_TRUE(o.error == "" || o.error == "unexpected end of converter") << type << o.error;
        EXPECT_EQ(o.announced, o.consumed) << type;
        expectCDHeader(o.track);
        if (std::string(type) == "wav") {
            EXPECT_EQ("unexpected end of converter", o.error);
        }
    }
    alarm(0);
}

TEST(AudioToWAV, DestructionEndsARunningDecoder) {
    auto began = std::chrono::steady_clock::now();
    {
        ShellToWAV c("exec sleep 1000");
        c.start();
        const char* piece;
        EXPECT_EQ(0, c.read(&piece));  // no input announced yet
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pyrelle
