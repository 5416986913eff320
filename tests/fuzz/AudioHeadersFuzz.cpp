// The readers of WAV, MP3 and Ogg Vorbis headers on any file: each either
// fills its record or throws its message; a WAV or MP3 length is never
// negative and an MP3 frame lies inside the file.
#include <cstdlib>

#include "MemoryFile.h"
#include "audio/AudioHeaders.h"
#include "base/Exception.h"

using namespace pyrelle;

template <typename Read>
static void expectCleanResult(Read read) {
    try {
        read();
    } catch (Exception* e) {
        if (e->message.length() == 0) abort();
        delete e;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemoryFile* file = new MemoryFile();
    file->set(data, size);
    expectCleanResult([&] {
        WAVHeader h;
        readWAVHeader(file->name(), h);
        if (h.seconds() < 0) abort();
    });
    expectCleanResult([&] {
        MP3Header h;
        readMP3Header(file->name(), h);
        if (h.seconds() < 0 || h.frameOffset < 0 || h.frameOffset >= h.fileSize) abort();
    });
    expectCleanResult([&] {
        OggHeader h;
        readOggHeader(file->name(), h);
    });
    expectCleanResult([&] {
        FLACHeader h;
        readFLACHeader(file->name(), h);
        if (h.seconds() < 0 || h.channels < 1 || h.channels > 8) abort();
    });
    return 0;
}
