/*
 * Sets up and releases a connection's local-file state, puts the write-protection key into the
 * preparer text, and extends the base greeting hints according to the configuration.
 */
#include "protocol/ServerPro.h"

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"

namespace pyrelle {

// The capacity is set while compareBuffer is still null, so it does not show that a buffer exists.
ServerPro::ServerPro(int fd)
    : DVDplusRW(fd),
      localPath(""),
      localReal(""),
      localFile(nullptr),
      localDevice(0),
      localInode(0),
      uploadName(""),
      compareBuffer(nullptr),
      compared(0),
      compareCapacity(COMPARE_CAPACITY),
      linked(false) {}

ServerPro::~ServerPro() {
    log.log(5, "~ServerPro()");
    if (localFile != nullptr) {
        fclose(localFile);
        localFile = nullptr;
    }
    // Needs no null check, unlike fclose above: delete[] accepts null.
    delete[] compareBuffer;
    compareBuffer = nullptr;
}

String* ServerPro::preparerText(const char* text) {
    // Copied even without a key, because the caller deletes the result either way; key "K7" with
    // text "abc" gives "Key: K7, abc".
    if (options.writeProtection.length() == 0) return new String(text);
    String* s = new String("Key: ");
    s->append(options.writeProtection);
    s->append(", ");
    s->append(text);
    return s;
}

// The disc checks are in DiscChecks.cpp; the upload steps with the
// local-file check in LocalFileCheck.cpp.

void ServerPro::sendFeatures() {
    Server::sendFeatures();
    if (config.getActiveBoolean("DVDSupport")) {
        String* media = getSupportedMedia();
        // An empty list sends no hint.
        if (media->length() > 0) toClient("HINT", "%s", media->cstr());
        delete media;
    }
    if (config.getActiveBoolean("managedAccounts")) toClient("HINT", "managedAccounts");
    if (config.getActiveBoolean("writeProtection")) toClient("HINT", "writeProtection");
}

}  // namespace pyrelle
