#pragma once
#include <sys/types.h>

#include "base/String.h"

namespace pyrelle {

// The connections that arrived over TLS. The TLS layer hands each one to
// the server as its end of a local socket pair, registered here with the
// peer's address; the server asks whether a descriptor is such a channel
// (plain-text logins may be refused) and whom it leads to. A descriptor
// counts only while its socket is the one registered: a plain TCP
// connection that reuses the number is never taken for a secure one.
class SecureChannels {
public:
    // Registers the channel fd (an AF_UNIX stream socket); the key to
    // remove it with, once the relay is over.
    static ino_t add(int fd, const char* peer);
    static void remove(ino_t key);
    static bool isSecure(int fd);
    // The TLS peer's address when fd is a registered channel.
    static bool peerOf(int fd, String& peer);
};

}  // namespace pyrelle
