// The upload commands and the data-track commands mkdir and remove. Every
// upload is followed on the input stream by exactly the announced number of
// bytes: whatever refuses the upload, those bytes are read before the reply,
// so that they are never taken for command lines.
#include <strings.h>

#include <climits>
#include <cstring>

#include "base/Exception.h"
#include "base/FileUtils.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/NumberArguments.h"
#include "protocol/Server.h"
#include "status/Metrics.h"
#include "store/Session.h"

namespace pyrelle {

static void announce(Server& connection, int32_t length) {
    int64_t total = (int64_t)connection.bytesAnnounced + length;
    connection.bytesAnnounced = total > INT32_MAX ? INT32_MAX : (int32_t)total;
}

// Checks that run before the bytes of an upload are read. A refusal
// consumes the announced bytes, then passes the exception on.
template <typename Checks>
static void beforeUpload(Server& connection, int32_t length, Checks checks) {
    try {
        checks();
    } catch (Exception*) {
        skipBytes(connection.inStream, length);
        throw;
    }
}

static void checkAudioSwitches(const char* type) {
    bool mp3 = strcasecmp(type, "mp3") == 0;
    bool ogg = strcasecmp(type, "ogg") == 0;
    bool flac = strcasecmp(type, "flac") == 0;
    if (!mp3 && !ogg && !flac && strcasecmp(type, "wav") != 0) return;
    if (!config.getActiveBoolean("audioCDSupport")) throw new Exception("no audio CD support");
    if (mp3 && !config.getActiveBoolean("MP3decoding")) throw new Exception("no MP3 decoding");
    if (ogg && !config.getActiveBoolean("oggDecoding")) throw new Exception("no ogg decoding");
    if (flac && config.flacVersion.length() == 0) throw new Exception("no FLAC decoding");
}

// Only the permission bits: a client never makes a set-user-id,
// set-group-id or sticky file in the spool.
static int32_t clientMode(const char* word) { return octalArgument(word) & 0777; }

// An upload whose length cannot be read is followed by bytes that no one
// can find the end of: the command is refused and the connection closed,
// so that none of them is ever run as a command.
static void lengthUnknown(Server& connection) {
    log.log(1, "upload length unreadable: the connection is closed");
    connection.quit = true;
}

static int32_t uploadLength(Server& connection, const char* word) {
    int32_t length = 0;
    if (!readNumberArgument(word, 10, length)) {
        lengthUnknown(connection);
        throw new Exception("error in command");
    }
    return length;
}

void Server::discardUploadBytes() {
    int lengthWord = 0;
    if (strcasecmp(words[0], "putFile") == 0 || strcasecmp(words[0], "putTrack") == 0) {
        lengthWord = 2;
    } else if (strcasecmp(words[0], "putFileContinue") == 0) {
        lengthWord = 1;
    }
    if (lengthWord == 0) return;
    int32_t length = 0;
    if (readNumberArgument(words[lengthWord], 10, length)) {
        skipBytes(inStream, length);
    } else {
        lengthUnknown(*this);
    }
}

void Server::cmdPutFile(int, char** argv) {
    int32_t length = uploadLength(*this, argv[2]);
    announce(*this, length);
    int32_t mode = 0;
    int32_t when = 0;
    beforeUpload(*this, length, [&] {
        mode = clientMode(argv[3]);
        when = decimalArgument(argv[4]);
        requireSession();
        checkPath(argv[1]);
    });
    session->putFile(argv[1], inStream, length, mode, (time_t)when);
    metrics.bytesUploaded(length);
    ok("file stored");
}

void Server::cmdPutFileStart(int argc, char** argv) {
    requireSession();
    checkPath(argv[1]);
    putFileStart(argv[1], argc >= 2 ? argv[2] : "");
    ok("file created");
}

void Server::cmdPutFileContinue(int, char** argv) {
    int32_t length = uploadLength(*this, argv[1]);
    announce(*this, length);
    beforeUpload(*this, length, [&] { requireSession(); });
    putFileContinue(inStream, length);  // sends the reply itself
    metrics.bytesUploaded(length);
}

void Server::cmdPutFileEnd(int, char** argv) {
    int32_t mode = clientMode(argv[1]);
    int32_t when = decimalArgument(argv[2]);
    requireSession();
    putFileEnd(mode, (time_t)when);
    ok("file closed");
}

void Server::cmdPutTrack(int, char** argv) {
    const char* type = argv[1];
    int32_t length = uploadLength(*this, argv[2]);
    announce(*this, length);
    beforeUpload(*this, length, [&] {
        requireSession();
        checkAudioSwitches(type);
        if (strcmp(type, "continue") != 0) session->newTrack(type, false);
    });
    session->putTrackData(inStream, length);
    metrics.bytesUploaded(length);
    ok("file stored");
}

void Server::cmdMkdir(int, char** argv) {
    octalArgument(argv[2]);  // must read as a mode; directories get 0700
    int32_t when = decimalArgument(argv[3]);
    requireSession();
    checkPath(argv[1]);
    session->mkdir(argv[1], (time_t)when);
    ok("directory created");
}

void Server::cmdRemove(int, char** argv) {
    requireSession();
    checkPath(argv[1]);
    session->remove(argv[1]);
    ok("file removed");
}

}  // namespace pyrelle
