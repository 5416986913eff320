// The export directory (item exportDir): files of the server that clients
// may look at with list and stat and link into a session with linkFile and
// linkTrack.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "audio/AudioHeaders.h"
#include "base/Exception.h"
#include "base/File.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "protocol/Server.h"
#include "store/Session.h"

namespace pyrelle {

namespace {

// Joins dir, a slash and serverPath and passes the result through File. The text is copied out
// because file ends with this call.
std::string underDir(const String& dir, const char* serverPath) {
    String joined(dir);
    joined.append("/");
    joined.append(serverPath);
    File file(joined);
    return std::string(file.getPath().cstr());
}

std::string exportPath(const char* serverPath) {
    return underDir(config.getActiveValue("exportDir"), serverPath);
}

// stat follows links, so a link whose target is gone counts as missing, as does any path stat
// fails on. A directory counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool endsWith(const char* name, const char* suffix) {
    size_t n = strlen(name);
    size_t m = strlen(suffix);
    // The length test must come first: for "mp3" against ".mp3", n - m would wrap below zero.
    // "a.mp3" is compared from offset 1.
    return n >= m && strcmp(name + n - m, suffix) == 0;
}

// " MP3 <seconds>", " OGG <seconds>", " FLAC <seconds>", " WAV <seconds>" for audio files by
// their names, "" for anything else. A header that cannot be read throws.
std::string audioDescription(const std::string& path, const char* name) {
    // Room for the longest case: " FLAC " takes 6 characters, a long long at most 20, and the NUL
    // one.
    char text[64];
    if (endsWith(name, ".mp3") || endsWith(name, ".MP3")) {
        MP3Header header;
        readMP3Header(path.c_str(), header);
        snprintf(text, sizeof text, " MP3 %lld", (long long)header.seconds());
    } else if (endsWith(name, ".ogg") || endsWith(name, ".OGG")) {
        OggHeader header;
        readOggHeader(path.c_str(), header);
        snprintf(text, sizeof text, " OGG %lld", (long long)header.seconds());
    } else if (endsWith(name, ".flac") || endsWith(name, ".FLAC")) {
        FLACHeader header;
        readFLACHeader(path.c_str(), header);
        snprintf(text, sizeof text, " FLAC %lld", (long long)header.seconds());
    } else if (endsWith(name, ".wav") || endsWith(name, ".WAV")) {
        WAVHeader header;
        readWAVHeader(path.c_str(), header);
        snprintf(text, sizeof text, " WAV %lld", (long long)header.seconds());
    } else {
        return std::string();
    }
    return std::string(text);
}

// "d" or "f", following links, and the size (0 when it cannot be read).
void describe(const std::string& path, char& kind, long long& size) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Both results are set on failure too, since the callers pass uninitialised variables.
        kind = 'f';
        size = 0;
        return;
    }
    kind = S_ISDIR(st.st_mode) ? 'd' : 'f';
    size = (long long)st.st_size;
}

}  // namespace

void Server::cmdLinkFile(int, char** argv) {
    const char* serverPath = argv[1];
    const char* name = argv[2];
    requireSession();
    checkPath(serverPath);
    checkPath(name);
    std::string path = exportPath(serverPath);
    // A path missing under the active exportDir is tried once more under the item's default
    // directory: with /a active and /b the default, x/y means /a/x/y, then /b/x/y.
    if (!exists(path)) {
        ConfigItem* item = config.getItem(config.itemIndex("exportDir"));
        String* defaultDir = item->valueText(item->defaultValue);
        path = underDir(*defaultDir, serverPath);
        // The text is this function's to free; path already holds its own copy.
        delete defaultDir;
        if (!exists(path)) {
            throw new Exception(scratch.append("File ")->append(serverPath)->append(" does not exist on the server"));
        }
    }
    session->linkFile(path.c_str(), name);
    ok("file linked");
}

void Server::cmdLinkTrack(int, char** argv) {
    const char* serverPath = argv[1];
    const char* type = argv[2];
    requireSession();
    checkPath(serverPath);
    std::string path = exportPath(serverPath);
    // Only the active exportDir is searched here, without the second try that cmdLinkFile makes.
    if (!exists(path)) {
        throw new Exception(scratch.append("Track ")->append(serverPath)->append(" does not exist on the server"));
    }
    // An empty flacVersion refuses FLAC, in any letter case of the type, before the session is
    // touched.
    if (strcasecmp(type, "flac") == 0 && config.flacVersion.length() == 0) throw new Exception("no FLAC decoding");
    session->linkTrack(type, path.c_str());
    ok("track linked");
}

// Needs no open session, because it only looks at the export directory.
void Server::cmdStat(int, char** argv) {
    checkPath(argv[1]);
    std::string path = exportPath(argv[1]);
    if (!exists(path)) throw new Exception("does not exist");
    char kind;
    long long size;
    describe(path, kind, size);
    // A directory named x.mp3 must not be read as audio. The full path can stand for the name
    // because only its ending is compared.
    std::string audio = kind == 'd' ? std::string() : audioDescription(path, path.c_str());
    // audio brings its own leading space: an MP3 of 5000 bytes and 215 seconds gives "f 5000 MP3
    // 215", a text file of that size "f 5000".
    toClient("HINT", "%c %lld%s", kind, size, audio.c_str());
    ok("%s", "");
}

void Server::cmdList(int, char** argv) {
    checkPath(argv[1]);
    std::string dirPath = exportPath(argv[1]);
    DIR* dir = opendir(dirPath.c_str());
    // A path that is missing or unreadable gets this same message.
    if (dir == nullptr) throw new Exception("not a directory");
    try {
        while (struct dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            std::string path = dirPath + "/" + name;
            char kind;
            long long size;
            describe(path, kind, size);
            std::string audio = kind == 'd' ? std::string() : audioDescription(path, name);
            toClient("HINT", "%c %lld %s%s", kind, size, encodeName(name).c_str(), audio.c_str());
        }
    } catch (Exception*) {
        // An exception for one entry ends the whole listing. The directory stream is closed before
        // it goes on; entries already passed to toClient are not taken back.
        closedir(dir);
        throw;
    }
    closedir(dir);
    ok("list done");
}

}  // namespace pyrelle
