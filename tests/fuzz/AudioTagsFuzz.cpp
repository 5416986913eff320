// The tag reader, flac's error reasons and sox's statistics on any bytes:
// never a read outside the input, texts within what CD-TEXT takes after the
// Latin-1 conversion, levels at or below full scale.
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/AudioTags.h"
#include "audio/FLACToWAV.h"
#include "audio/Loudness.h"

using namespace pyrelle;

static void checkText(const String& text) {
    String* latin1 = cdTextLatin1(text.cstr(), 160);
    if (latin1->length() > 160) abort();
    for (const char* p = latin1->cstr(); *p; p++)
        if ((unsigned char)*p < 0x20) abort();
    String::free(latin1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact copies, so that a read past the end is seen by the sanitizer.
    unsigned char* bytes = new unsigned char[size ? size : 1];
    memcpy(bytes, data, size);
    AudioTags tags;
    size_t tail = size < 128 ? size : 128;
    tags.read(bytes, size, bytes + size - tail, tail);
    for (const String* s : {&tags.title, &tags.performer, &tags.album, &tags.albumPerformer}) checkText(*s);
    AudioTags parts;
    parts.readID3v2(bytes, size);
    parts.readVorbisComment(bytes, size);
    parts.readOgg(bytes, size);
    parts.readFLAC(bytes, size);
    if (tags.hasTrackGain && !(tags.trackGain >= -100 && tags.trackGain <= 100)) abort();
    delete[] bytes;

    std::string text((const char*)data, size);
    String* reason = FLACToWAV::reasonOf(text.c_str());
    if (reason != nullptr && !reason->startsWith("flac: ")) abort();
    delete reason;
    double peak, rms;
    if (Loudness::parseStats(text.c_str(), peak, rms) && (peak > 0 || rms > 0)) abort();
    return 0;
}
