/*
 * Tests the reading of titles, performers, albums and track gain from audio files, the conversion
 * of such text for CD-Text, and the loudness figures used to bring tracks to one level. Tags come
 * from real encoders where these can write the form, and otherwise from bytes put together here.
 * Loudness is tested in two steps: sox output is parsed into peak and RMS levels, and gains are
 * then computed from lists of such levels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/AudioTags.h"
#include "audio/Loudness.h"

namespace pyrelle {
namespace {

struct Expected {
    std::string title, performer, album, albumPerformer;
    bool hasGain;
    double gain;
};

void expectTags(const AudioTags& t, const Expected& e, const std::string& what) {
    EXPECT_STREQ(e.title.c_str(), t.title.cstr()) << what;
    EXPECT_STREQ(e.performer.c_str(), t.performer.cstr()) << what;
    EXPECT_STREQ(e.album.c_str(), t.album.cstr()) << what;
    EXPECT_STREQ(e.albumPerformer.c_str(), t.albumPerformer.cstr()) << what;
    EXPECT_EQ(e.hasGain, t.hasTrackGain) << what;
    // Without a gain in the tags the value means nothing and is not compared.
    if (e.hasGain) {
        EXPECT_DOUBLE_EQ(e.gain, t.trackGain) << what;
    }
}

// Files tagged by the encoders themselves: lame (ID3v2.3 in UTF-16 for
// text beyond ASCII, ID3v1 at the end), oggenc and flac (Vorbis comments).
TEST(AudioTags, TagsOfRealFiles) {
    std::string wav = AudioFixtures::tone(44100, 2, 1);
    std::string dir = AudioFixtures::dir();
    // The name must agree with the output path inside the command, because the file is read back
    // by name. The FLAC case also fixes how Vorbis comments are chosen: keys match in either case,
    // the first of two artists wins, "ALBUM ARTIST" with a space counts as the album performer,
    // and a missing album stays empty.
    struct {
        std::string name;
        std::vector<std::string> encode;
        Expected expected;
    } cases[] = {
        {"id3v2.mp3",
         {envTool("AudioTestLame", "lame"), "--quiet", "--tt", "Café Ω", "--ta", "Zoë", "--tl", "Älbum", "--tv",
          "TPE2=Bänd", "--tv", "TXXX=REPLAYGAIN_TRACK_GAIN=-7.25 dB", wav, dir + "/id3v2.mp3"},
         {"Café Ω", "Zoë", "Älbum", "Bänd", true, -7.25}},
        {"id3v1.mp3",
         {envTool("AudioTestLame", "lame"), "--quiet", "--id3v1-only", "--tt", "Old Title", "--ta", "Old Artist",
          "--tl", "Old Album", wav, dir + "/id3v1.mp3"},
         {"Old Title", "Old Artist", "Old Album", "", false, 0}},
        {"tagged.ogg",
         {envTool("AudioTestOggenc", "oggenc"), "-Q", "-q", "0", "-t", "Ogg Title", "-a", "Ogg Artist", "-l",
          "Ogg Album", "-c", "ALBUMARTIST=Ogg Band", "-c", "REPLAYGAIN_TRACK_GAIN=+1.50 dB", "-o",
          dir + "/tagged.ogg", wav},
         {"Ogg Title", "Ogg Artist", "Ogg Album", "Ogg Band", true, 1.5}},
        {"tagged.flac",
         {envTool("AudioTestFlac", "flac"), "-s", "-f", "-T", "TITLE=Flac Title", "-T", "artist=Flac Artist", "-T",
          "ARTIST=Second Artist", "-T", "ALBUM ARTIST=Flac Band", "-o", dir + "/tagged.flac", wav},
         {"Flac Title", "Flac Artist", "", "Flac Band", false, 0}},
    };
    for (auto& k : cases) {
        ASSERT_EQ(0, runTool(k.encode)) << k.name;
        AudioTags tags;
        ASSERT_TRUE(tags.readFile((dir + "/" + k.name).c_str()));
        expectTags(tags, k.expected, k.name);
    }
}

// Seven bits to a byte, highest first, so that no size byte can look like part of a sync: 200
// becomes 00 00 01 48.
std::string syncsafe(uint32_t v) {
    return std::string{(char)((v >> 21) & 0x7F), (char)((v >> 14) & 0x7F), (char)((v >> 7) & 0x7F),
                       (char)(v & 0x7F)};
}

std::string be32(uint32_t v) { return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

// Forms the encoders above do not write: version 2.4 with UTF-8 and
// syncsafe frame sizes, version 2.2, a tag unsynchronised as a whole, a tag
// cut off in the middle of a frame.
TEST(AudioTags, ID3v2Forms) {
    // Each frame size counts the encoding byte: 03 for UTF-8 and six bytes of "Ça va" make 7. The
    // literal before "Abc" is split because the letters would otherwise be read as hex digits of
    // the escape.
    std::string v24Frames = "TIT2" + syncsafe(7) + std::string("\0\0", 2) + std::string("\x03Ça va", 7) +
                            "TPE1" + syncsafe(4) + std::string("\0\0", 2) + std::string("\x00" "Abc", 4);
    // The tag size covers the ten bytes of padding as well as the frames, but not the 10-byte tag
    // header.
    std::string v24 = std::string("ID3\x04\x00\x00", 6) + syncsafe((uint32_t)v24Frames.size() + 10) + v24Frames +
                      std::string(10, '\0');
    // Version 2.2 has three-letter frame names, three-byte sizes and no flags, which makes a frame
    // header of 6 bytes instead of 10.
    std::string v22Frames = std::string("TT2\x00\x00\x06\x00Short", 12) + std::string("TP1\x00\x00\x04\x00Who", 10);
    std::string v22 = std::string("ID3\x02\x00\x00", 6) + syncsafe((uint32_t)v22Frames.size()) + v22Frames;
    // The Latin-1 text FF "x!" is stored as FF 00 "x!" once unsynchronised.
    std::string unsynced = "TIT2" + be32(4) + std::string("\0\0", 2) + std::string("\x00\xFF\x00x!", 5);
    // Flag 80 declares the whole tag unsynchronised. The tag size counts the bytes as stored,
    // while the frame size of 4 holds only after the inserted 00 is removed.
    std::string v23u = std::string("ID3\x03\x00\x80", 6) + syncsafe((uint32_t)unsynced.size()) + unsynced;
    // Tag header, first frame header, its 7 bytes of text, then 6 of the 10 bytes of the next
    // frame header. The tag still claims its full size, and the title read before the cut must
    // survive.
    std::string cut = v24.substr(0, 10 + 10 + 7 + 6);
    struct {
        const char* what;
        std::string bytes;
        const char* title;
        const char* performer;
    } cases[] = {
        {"2.4 UTF-8", v24, "Ça va", "Abc"},
        {"2.2", v22, "Short", "Who"},
        {"2.3 unsynchronised", v23u, "\xC3\xBFx!", ""},
        {"cut in the second frame", cut, "Ça va", ""},
        {"no tag", "xID3", "", ""},
    };
    for (auto& k : cases) {
        AudioTags tags;
        tags.read((const unsigned char*)k.bytes.data(), k.bytes.size(), nullptr, 0);
        EXPECT_STREQ(k.title, tags.title.cstr()) << k.what;
        EXPECT_STREQ(k.performer, tags.performer.cstr()) << k.what;
    }
}

// A character without a Latin-1 form becomes one "_" however many bytes it had, so the four-byte
// emoji gives a single one, whereas invalid bytes are replaced one by one. Control characters are
// replaced too, and outer spaces go. With the last argument true the text is Latin-1 already and
// E9 passes unchanged.
TEST(AudioTags, CDTextIsLatin1WithinItsLength) {
    struct {
        const char* text;
        int max;
        bool latin1;
        const char* expected;
    } cases[] = {
        {"Café", 160, false, "Caf\xE9"},
        {"Ωmega – ok", 160, false, "_mega _ ok"},
        {"  padded  ", 160, false, "padded"},
        {"tab\there\nline", 160, false, "tab_here_line"},
        {"\xFF\xFE broken", 160, false, "__ broken"},
        {"emoji \xF0\x9F\x8E\xB5", 160, false, "emoji _"},
        {"abcdefgh", 5, false, "abcde"},
        {"Caf\xE9", 160, true, "Caf\xE9"},
        {"", 160, false, ""},
    };
    for (auto& k : cases) {
        String* out = cdTextLatin1(k.text, k.max, k.latin1);
        EXPECT_STREQ(k.expected, out->cstr()) << k.text;
        String::free(out);
    }
}

}  // namespace
}  // namespace pyrelle

namespace pyrelle {
namespace {

TEST(Loudness, StatsOfSox) {
    const char* stereo =
        "             Overall     Left      Right\n"
        "DC offset   0.000000  0.000000 -0.000000\n"
        "Pk lev dB     -10.46    -10.46    -10.46\n"
        "RMS lev dB    -13.47    -13.47    -13.47\n"
        "RMS Pk dB     -13.45    -13.45    -13.45\n";
    const char* silence = "Pk lev dB       -inf\nRMS lev dB      -inf\n";
    // Starting values that no expected result has, so a parser that leaves them alone is noticed.
    double peak = 1, rms = 1;
    ASSERT_TRUE(Loudness::parseStats(stereo, peak, rms));
    EXPECT_DOUBLE_EQ(-10.46, peak);
    EXPECT_DOUBLE_EQ(-13.47, rms);
    ASSERT_TRUE(Loudness::parseStats(silence, peak, rms));
    EXPECT_TRUE(std::isinf(peak) && std::isinf(rms));
    for (const char* broken : {"", "Pk lev dB -1\n", "Pk lev dB   x\nRMS lev dB -3\n", "Pk lev dB 3\nRMS lev dB -3\n"})
        EXPECT_FALSE(Loudness::parseStats(broken, peak, rms)) << broken;
    // sox itself, on a tone at half scale.
    std::string wav = AudioFixtures::tone(44100, 2, 1);
    ASSERT_TRUE(Loudness::measure(wav.c_str(), peak, rms));
    // Half scale is 20 * log10(0.5) = -6.02 dB, and the RMS level of a sine lies another 3.01 dB
    // lower.
    EXPECT_NEAR(-6.02, peak, 0.05);
    EXPECT_NEAR(-9.03, rms, 0.05);
}

// One loudness for all, the target the highest every track reaches below
// full scale; silence keeps its level.
TEST(Loudness, GainsBringTracksToOneLevelWithoutClipping) {
    // A track can reach its loudness minus its peak, less a margin of 0.1 dB here, and the lowest
    // of these is the target. In the second case the tracks reach -20 + 1 - 0.1 = -19.1 and -10 +
    // 7 - 0.1 = -3.1, so both go to -19.1, with gains of 0.9 and -9.1. A silent track gets 0 and
    // does not affect the target.
    struct {
        std::vector<double> loudness, peaks, gains;
    } cases[] = {
        {{-20, -10}, {-17, -7}, {16.9, 6.9}},
        {{-20, -10}, {-1, -7}, {0.9, -9.1}},
        {{3, -5}, {-6, -6}, {-2.1, 5.9}},
        {{-20, -INFINITY}, {-17, -INFINITY}, {16.9, 0}},
        {{}, {}, {}},
    };
    for (auto& k : cases) {
        std::vector<double> gains = Loudness::gains(k.loudness, k.peaks);
        // Must stop the test on a mismatch, since the loop indexes the expected lists by the size
        // of the result.
        ASSERT_EQ(k.gains.size(), gains.size());
        for (size_t i = 0; i < gains.size(); i++) {
            EXPECT_NEAR(k.gains[i], gains[i], 1e-9) << i;
            if (!std::isinf(k.peaks[i])) {
                EXPECT_LE(k.peaks[i] + gains[i], -Loudness::MARGIN_DB + 1e-9);
            }
        }
    }
}

}  // namespace
}  // namespace pyrelle
