#include "base/TLSRelay.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/SecureChannels.h"
#include "base/Shutdown.h"

namespace pyrelle {

int TLSRelay::handshakeMillis = 10000;
void (*TLSRelay::report)(int level, const String& text) = nullptr;

namespace {

std::mutex countLock;
std::condition_variable countChanged;
int relays = 0;

int64_t nowMillis() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void nonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

TLSRelay::TLSRelay(SSL* s, int fd, const char* p, Serve sv) : ssl(s), tlsFd(fd), peer(p), serve(sv) {
    std::lock_guard<std::mutex> hold(countLock);
    relays++;
}

TLSRelay::~TLSRelay() {
    if (channel != 0) SecureChannels::remove(channel);
    if (ssl != nullptr) SSL_free(ssl);
    if (plainFd >= 0) close(plainFd);
    if (tlsFd >= 0) close(tlsFd);
    // The thread's OpenSSL error queue goes with it.
    OPENSSL_thread_stop();
    std::lock_guard<std::mutex> hold(countLock);
    relays--;
    countChanged.notify_all();
}

int TLSRelay::running() {
    std::lock_guard<std::mutex> hold(countLock);
    return relays;
}

bool TLSRelay::waitForAll(int milliseconds) {
    std::unique_lock<std::mutex> hold(countLock);
    return countChanged.wait_for(hold, std::chrono::milliseconds(milliseconds), [] { return relays == 0; });
}

void TLSRelay::run() {
    nonBlocking(tlsFd);
    SSL_set_fd(ssl, tlsFd);
    if (!handshake()) {
        String text("TLS: handshake with ");
        text.append(peer)->append(" failed");
        if (report != nullptr) report(3, text);
        ERR_clear_error();
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        String text("TLS: socketpair: errno = ");
        text.append((int32_t)errno);
        if (report != nullptr) report(1, text);
        return;
    }
    plainFd = pair[1];
    channel = SecureChannels::add(pair[0], peer.cstr());
    serve(pair[0]);
    relay();
    ERR_clear_error();
}

// The handshake within handshakeMillis, on the non-blocking descriptor.
bool TLSRelay::handshake() {
    int64_t end = nowMillis() + handshakeMillis;
    for (;;) {
        ERR_clear_error();
        int rc = SSL_accept(ssl);
        if (rc == 1) return true;
        int err = SSL_get_error(ssl, rc);
        short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        int64_t left = end - nowMillis();
        if (events == 0 || left <= 0 || Shutdown::requested()) return false;
        // Awake now and then: the server's end does not wait for a slow peer.
        struct pollfd p = {tlsFd, events, 0};
        if (poll(&p, 1, left < 200 ? (int)left : 200) < 0 && errno != EINTR) return false;
    }
}

// Both directions on one thread (an SSL object is not to be used by two at
// once): each side is read only when what was read before has been passed
// on, and the thread sleeps in poll until a side can move.
void TLSRelay::relay() {
    nonBlocking(plainFd);
    char fromPeer[16384];
    int fromPeerLength = 0;
    int fromPeerSent = 0;
    char toPeer[16384];
    int toPeerLength = 0;
    bool peerOpen = true;    // the TLS peer may still send
    bool serverOpen = true;  // the server may still write
    for (;;) {
        short tlsEvents = 0;
        short plainEvents = 0;
        bool moved = false;

        if (peerOpen && fromPeerLength == 0) {
            ERR_clear_error();
            int n = SSL_read(ssl, fromPeer, sizeof fromPeer);
            if (n > 0) {
                fromPeerLength = n;
                fromPeerSent = 0;
                moved = true;
            } else {
                int err = SSL_get_error(ssl, n);
                if (err == SSL_ERROR_WANT_READ) {
                    tlsEvents |= POLLIN;
                } else if (err == SSL_ERROR_WANT_WRITE) {
                    tlsEvents |= POLLOUT;
                } else {
                    // Closed or broken: the server sees the end of input.
                    peerOpen = false;
                    shutdown(plainFd, SHUT_WR);
                    moved = true;
                }
            }
        }
        if (fromPeerLength > 0) {
            ssize_t n = send(plainFd, fromPeer + fromPeerSent, (size_t)(fromPeerLength - fromPeerSent), MSG_NOSIGNAL);
            if (n > 0) {
                fromPeerSent += (int)n;
                if (fromPeerSent == fromPeerLength) fromPeerLength = 0;
                moved = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                plainEvents |= POLLOUT;
            } else {
                return;  // the server closed its end
            }
        }

        if (serverOpen && toPeerLength == 0) {
            ssize_t n = recv(plainFd, toPeer, sizeof toPeer, 0);
            if (n > 0) {
                toPeerLength = (int)n;
                moved = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                plainEvents |= POLLIN;
            } else {
                // The server's reply is complete: close_notify, then the
                // TCP end, so the peer sees the end as on the plain port.
                serverOpen = false;
                SSL_shutdown(ssl);
                shutdown(tlsFd, SHUT_WR);
                moved = true;
            }
        }
        if (toPeerLength > 0) {
            // Retried with the same bytes after WANT_*, as OpenSSL demands.
            ERR_clear_error();
            int n = SSL_write(ssl, toPeer, toPeerLength);
            if (n > 0) {
                toPeerLength = 0;
                moved = true;
            } else {
                int err = SSL_get_error(ssl, n);
                if (err == SSL_ERROR_WANT_READ) tlsEvents |= POLLIN;
                else if (err == SSL_ERROR_WANT_WRITE) tlsEvents |= POLLOUT;
                else return;  // the peer is gone
            }
        }

        if (!peerOpen && !serverOpen && fromPeerLength == 0 && toPeerLength == 0) return;
        if (moved) continue;
        // A side nobody waits for is left out, or its hang-up would wake
        // the loop at once; the server's end is watched for its close.
        struct pollfd p[2] = {{tlsEvents != 0 ? tlsFd : -1, tlsEvents, 0}, {plainFd, plainEvents, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if ((p[1].revents & (POLLERR | POLLNVAL)) != 0) return;
        if (!serverOpen && (p[1].revents & POLLHUP) != 0) return;
    }
}

}  // namespace pyrelle
