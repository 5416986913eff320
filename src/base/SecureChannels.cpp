/*
 * Keeps a process-wide map from a socket's inode to its peer's address, guarded by one mutex.
 * Registration and lookups both derive the key from the descriptor through keyOf(), which needs no
 * lock because it touches no shared state.
 */
#include "base/SecureChannels.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

namespace pyrelle {

namespace {

std::mutex lock;
// Socket inode of a channel's server end to its peer's address. Inodes of
// live sockets are unique, and a plain connection is AF_INET anyway.
std::map<ino_t, String>& channels() {
    // Built on first use, so it does not depend on the order of static construction.
    static std::map<ino_t, String> map;
    return map;
}

bool keyOf(int fd, ino_t& key) {
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, (struct sockaddr*)&address, &length) != 0 || address.ss_family != AF_UNIX) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    key = st.st_ino;
    return true;
}

}  // namespace

ino_t SecureChannels::add(int fd, const char* peer) {
    ino_t key = 0;
    if (!keyOf(fd, key)) return 0;
    std::lock_guard<std::mutex> hold(lock);
    channels()[key] = peer;
    return key;
}

// Takes the key, not the descriptor, so it still works after the descriptor is closed; an unknown
// key erases nothing.
void SecureChannels::remove(ino_t key) {
    std::lock_guard<std::mutex> hold(lock);
    channels().erase(key);
}

bool SecureChannels::isSecure(int fd) {
    ino_t key = 0;
    if (!keyOf(fd, key)) return false;
    std::lock_guard<std::mutex> hold(lock);
    return channels().count(key) != 0;
}

bool SecureChannels::peerOf(int fd, String& peer) {
    ino_t key = 0;
    if (!keyOf(fd, key)) return false;
    std::lock_guard<std::mutex> hold(lock);
    auto found = channels().find(key);
    if (found == channels().end()) return false;
    // Done under the lock, since remove() in another thread could erase the entry.
    peer.assign(found->second);
    return true;
}

}  // namespace pyrelle
