#pragma once
#include <cstddef>
#include <cstdint>

#include "base/String.h"

namespace pyrelle {

// The tags of an audio file that matter for a CD: title and performer of the
// track and of its album, and the ReplayGain values. Read from the bytes of
// the start of a file (ID3v2 in front of MP3, the Vorbis comment header of
// Ogg, the VORBIS_COMMENT block of FLAC, found through the same headers the
// header readers walk) and from its last 128 bytes (ID3v1 at the end of an
// MP3). Texts are UTF-8; a field the file does not have stays empty. The
// parsing works on bytes alone, never past what it is given: a cut-off start
// gives the fields found before the cut.
class AudioTags {
public:
    // Bytes of the start of a file that the reader looks at.
    static const int32_t HEAD_BYTES = 256 * 1024;
    static const int32_t TAIL_BYTES = 128;

    String title;
    String performer;
    String album;
    String albumPerformer;
    // ReplayGain in dB, peak as a share of full scale; has...: present.
    bool hasTrackGain = false;
    bool hasAlbumGain = false;
    double trackGain = 0;
    double albumGain = 0;
    double trackPeak = 0;  // 0 when not given

    // Fills from head (the first headSize bytes of a file) and tail (its last
    // tailSize bytes, may overlap head). Fields found in the head win over
    // ID3v1.
    void read(const unsigned char* head, size_t headSize, const unsigned char* tail, size_t tailSize);
    // The same from a file on the server; false when it cannot be read.
    bool readFile(const char* path);

    bool hasText() const { return title.length() > 0 || performer.length() > 0; }

    // The parts, for the tests and the fuzz target.
    void readID3v2(const unsigned char* bytes, size_t size);
    void readID3v1(const unsigned char* bytes, size_t size);
    // A Vorbis comment block (vendor string, then the "KEY=value" list).
    void readVorbisComment(const unsigned char* bytes, size_t size);
    // The comment header of an Ogg Vorbis stream, gathered from its pages.
    void readOgg(const unsigned char* bytes, size_t size);
    // The metadata blocks after "fLaC".
    void readFLAC(const unsigned char* bytes, size_t size);

    // Bytes a leading ID3v2 tag takes (0 when there is none).
    static size_t id3v2Size(const unsigned char* bytes, size_t size);

private:
    void setField(String& field, const char* utf8);
};

// Text for CD-TEXT: UTF-8 as Latin-1, every character outside Latin-1 and
// every control character replaced by "_", blanks at the ends dropped, cut
// at max bytes. latin1Input: text that is Latin-1 already (only the
// replacements and the cut). New String.
String* cdTextLatin1(const char* text, int32_t max, bool latin1Input = false);

}  // namespace pyrelle
