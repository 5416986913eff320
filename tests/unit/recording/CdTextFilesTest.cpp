/*
 * Checks the text files written for the recorder beside each audio track, and the shortening of
 * titles and performers to the room CD-TEXT offers. Album and tracks are added first; the text of
 * a file and the shortened fields are read back afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "recording/CdTextFiles.h"

namespace pyrelle {
namespace {

TEST(CdTextFiles, InfFileInTheFormTheRecorderReads) {
    CdTextFiles files;
    files.setAlbum("Live at Home", "The Band");
    files.addTrack("/spool/s/track001.wav", "Opening", "The Band", 2352 * 300, 0);
    // The size becomes whole sectors and left-over samples: 2352 * 10 + 400 bytes is 10 sectors
    // and 400 / 4 = 100 stereo samples of 16 bits. The omega has no Latin-1 code and turns into an
    // underscore, while the accented e becomes the single byte E9.
    files.addTrack("/spool/s/track002.wav", "Ωmega Café", "", 2352 * 10 + 400, 300);
    EXPECT_TRUE(files.hasText());
    EXPECT_EQ("/spool/s/track002.inf", CdTextFiles::infPath("/spool/s/track002.wav"));
    EXPECT_EQ("# CD-TEXT and length of the track, for the recorder's -useinfo\n"
              "Albumperformer=\t'The Band'\n"
              "Performer=\t''\n"
              "Albumtitle=\t'Live at Home'\n"
              "Tracktitle=\t'_mega Caf\xE9'\n"
              "Tracknumber=\t2\n"
              "Trackstart=\t300\n"
              "# track length in sectors (1/75 seconds each), rest samples\n"
              "Tracklength=\t10, 100\n"
              "Pre-emphasis=\tno\nChannels=\t2\nCopy_permitted=\tyes\nEndianess=\tlittle\n",
              files.infText(1));
    CdTextFiles none;
    // A performer of one blank does not count as text.
    none.addTrack("/s/track001.wav", "", " ", 100, 0);
    EXPECT_FALSE(none.hasText());
}

// 99 tracks of long texts do not fit one CD-TEXT block: they are cut until
// they do, the short ones left whole.
TEST(CdTextFiles, TextsAreCutToWhatOneBlockHolds) {
    CdTextFiles files;
    files.setAlbum(std::string(200, 'A').c_str(), "B");
    for (int i = 0; i < 99; i++) {
        files.addTrack(("/s/track" + std::to_string(i + 1) + ".wav").c_str(), std::string(150, 't').c_str(),
                       i == 5 ? "Short" : std::string(150, 'p').c_str(), 2352, 0);
    }
    EXPECT_LE(files.albumTitle().size(), (size_t)CdTextFiles::FIELD_BYTES);
    size_t titles = files.albumTitle().size() + 1, performers = 2;  // "B" and its zero byte
    for (size_t i = 0; i < 99; i++) {
        titles += files.trackTitle(i).size() + 1;
        performers += files.trackPerformer(i).size() + 1;
    }
    // Titles and performers fill separate runs of 12-byte packs, each rounded up. Uncut they would
    // need 1263 + 1234 = 2497 packs.
    EXPECT_LE((titles + 11) / 12 + (performers + 11) / 12, (size_t)CdTextFiles::TEXT_PACKS);
    EXPECT_GT(files.trackTitle(0).size(), 0u);
    EXPECT_EQ("Short", files.trackPerformer(5));
}

}  // namespace
}  // namespace pyrelle
