#include <gtest/gtest.h>

#include <string>

#include "AudioTestSupport.h"
#include "audio/AudioTags.h"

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
    if (e.hasGain) {
        EXPECT_DOUBLE_EQ(e.gain, t.trackGain) << what;
    }
}

// Files tagged by the encoders themselves: lame (ID3v2.3 in UTF-16 for
// text beyond ASCII, ID3v1 at the end), oggenc and flac (Vorbis comments).
TEST(AudioTags, TagsOfRealFiles) {
    std::string wav = AudioFixtures::tone(44100, 2, 1);
    std::string dir = AudioFixtures::dir();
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

std::string syncsafe(uint32_t v) {
    return std::string{(char)((v >> 21) & 0x7F), (char)((v >> 14) & 0x7F), (char)((v >> 7) & 0x7F),
                       (char)(v & 0x7F)};
}

std::string be32(uint32_t v) { return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

// Forms the encoders above do not write: version 2.4 with UTF-8 and
// syncsafe frame sizes, version 2.2, a tag unsynchronised as a whole, a tag
// cut off in the middle of a frame.
TEST(AudioTags, ID3v2Forms) {
    std::string v24Frames = "TIT2" + syncsafe(7) + std::string("\0\0", 2) + std::string("\x03Ça va", 7) +
                            "TPE1" + syncsafe(4) + std::string("\0\0", 2) + std::string("\x00" "Abc", 4);
    std::string v24 = std::string("ID3\x04\x00\x00", 6) + syncsafe((uint32_t)v24Frames.size() + 10) + v24Frames +
                      std::string(10, '\0');
    std::string v22Frames = std::string("TT2\x00\x00\x06\x00Short", 12) + std::string("TP1\x00\x00\x04\x00Who", 10);
    std::string v22 = std::string("ID3\x02\x00\x00", 6) + syncsafe((uint32_t)v22Frames.size()) + v22Frames;
    // The Latin-1 text FF "x!" is stored as FF 00 "x!" once unsynchronised.
    std::string unsynced = "TIT2" + be32(4) + std::string("\0\0", 2) + std::string("\x00\xFF\x00x!", 5);
    std::string v23u = std::string("ID3\x03\x00\x80", 6) + syncsafe((uint32_t)unsynced.size()) + unsynced;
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
