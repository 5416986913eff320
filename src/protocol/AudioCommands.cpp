// The commands of audio discs beyond the tracks themselves: the silence
// between tracks and the CD-TEXT.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Exception.h"
#include "config/Config.h"
#include "protocol/NumberArguments.h"
#include "protocol/Server.h"
#include "store/Session.h"

namespace pyrelle {

// Longest pause the commands take before a track.
static const double MAX_GAP_SECONDS = 60;

// Seconds ("2", "0", "1.5") as CD sectors of 1/75 s; -1 when not a number
// from 0 to MAX_GAP_SECONDS.
static int32_t gapSectors(const char* word) {
    char* end = nullptr;
    errno = 0;
    double seconds = strtod(word, &end);
    if (end == word || *end != '\0' || errno != 0 || !(seconds >= 0 && seconds <= MAX_GAP_SECONDS)) return -1;
    if (word[0] != '.' && (word[0] < '0' || word[0] > '9')) return -1;
    return (int32_t)lround(seconds * 75);
}

void Server::cmdSetGap(int, char** argv) {
    int32_t sectors = gapSectors(argv[1]);
    if (sectors < 0) {
        err("missing or invalid argument");
        return;
    }
    options.gap = sectors;
    ok("%s", "");
}

void Server::cmdSetTrackGap(int, char** argv) {
    int32_t sectors = gapSectors(argv[2]);
    int32_t track = 0;
    if (sectors < 0 || !readNumberArgument(argv[1], 10, track)) {
        err("missing or invalid argument");
        return;
    }
    requireSession();
    session->setTrackGap(track, sectors);
    ok("%s", "");
}

// Whether the bytes are UTF-8 (ASCII included).
static bool isUTF8(const unsigned char* p) {
    while (*p != 0) {
        int more = *p < 0x80 ? 0 : *p >= 0xC2 && *p < 0xE0 ? 1 : *p >= 0xE0 && *p < 0xF0 ? 2 : *p >= 0xF0 && *p < 0xF5 ? 3 : -1;
        if (more < 0) return false;
        p++;
        for (int i = 0; i < more; i++, p++)
            if ((*p & 0xC0) != 0x80) return false;
    }
    return true;
}

// A text word as UTF-8, the form the session keeps texts in. Without
// useUTF8 the argument codec gives Latin-1 for escaped characters, while
// clients may send their UTF-8 bytes as they are: bytes that are UTF-8 are
// taken as such, others as Latin-1. A word cannot be empty: "-" stands for
// no text.
static std::string asUTF8(const char* word) {
    if (strcmp(word, "-") == 0) return "";
    if (config.getActiveBoolean("useUTF8") || isUTF8((const unsigned char*)word)) return word;
    std::string out;
    for (const unsigned char* p = (const unsigned char*)word; *p != 0; p++) {
        if (*p < 0x80) {
            out += (char)*p;
        } else {
            out += (char)(0xC0 | *p >> 6);
            out += (char)(0x80 | (*p & 0x3F));
        }
    }
    return out;
}

void Server::cmdSetTrackText(int, char** argv) {
    int32_t track = 0;
    if (!readNumberArgument(argv[1], 10, track)) throw new Exception("no such track");
    requireSession();
    session->setTrackText(track, asUTF8(argv[2]).c_str(), asUTF8(argv[3]).c_str());
    ok("%s", "");
}

}  // namespace pyrelle
