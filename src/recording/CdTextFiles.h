#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/String.h"

namespace pyrelle {

// The .inf files beside the tracks of an audio disc from which the recorder
// takes CD-TEXT ("-text -useinfo" in disc-at-once mode): one per track, the
// track's path with ".wav" replaced by ".inf", in the form icedax writes.
// Texts come in as UTF-8 and go out as Latin-1 (other characters replaced),
// each cut to FIELD_BYTES, and all of them together within the packs one
// CD-TEXT block holds: when they do not fit, the longest are cut further.
class CdTextFiles {
public:
    static const int32_t FIELD_BYTES = 160;
    // Packs of 12 text bytes in a block of 256, less the three that give
    // the block's sizes.
    static const int32_t TEXT_PACKS = 253;

    void setAlbum(const char* title, const char* performer);
    // Tracks in disc order: the audio file, its texts, the bytes of samples
    // it holds and the sector its audio starts at.
    void addTrack(const char* wavPath, const char* title, const char* performer, int64_t dataBytes,
                  int64_t startSector);
    bool hasText() const;

    // Writes every .inf file (each to a temporary renamed into place); false
    // when one could not be written.
    bool write();
    // The .inf text of track index (0-based), after the texts were fitted.
    std::string infText(size_t index);
    static std::string infPath(const std::string& wavPath);
    // The Latin-1 texts as they will be written.
    const std::string& albumTitle() { fit(); return album.title; }
    const std::string& trackTitle(size_t index) { fit(); return tracks[index].title; }
    const std::string& trackPerformer(size_t index) { fit(); return tracks[index].performer; }

private:
    struct Texts {
        std::string title;
        std::string performer;
    };
    struct Track : Texts {
        std::string path;
        int64_t dataBytes = 0;
        int64_t start = 0;
    };
    void fit();
    int32_t packs() const;

    Texts album;
    std::vector<Track> tracks;
    bool fitted = false;
};

}  // namespace pyrelle
