/*
 * Accepts TLS connections on a thread of its own and gives each a TLSRelay, whose decrypted side
 * comes back through serveChannel into startConnection, the plain port's path. The constructor
 * publishes the listening socket in port, so that the static shut can reach it without the object.
 * Shutdown must be requested before shut is called: run tells an orderly end from a failed accept
 * by that flag.
 */
#include "daemon/TLSListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/Exception.h"
#include "base/ServerSocket.h"
#include "base/Shutdown.h"
#include "base/Socket.h"
#include "base/TLSContext.h"
#include "base/TLSRelay.h"
#include "log/Log.h"
#include "daemon/Startup.h"

namespace pyrelle {

int TLSListener::maxRelays = 512;

namespace {

std::atomic<ServerSocket*> port{nullptr};

// The server's end of a relay's socket pair, served as an accepted
// connection of the plain port.
void serveChannel(int fd) {
    startConnection(new Socket(fd));
}

void reportToLog(int level, const String& text) {
    log.log(level, text.cstr());
}

}  // namespace

TLSListener::TLSListener(ServerSocket* l, const TLSContext* c) : listening(l), context(c) {
    port = l;
    TLSRelay::report = reportToLog;
}

void TLSListener::shut() {
    ServerSocket* p = port.load();
    // Null when no listener was made, as without tlsPortNo; finish calls this either way.
    if (p != nullptr) p->shut();
}

void TLSListener::run() {
    for (;;) {
        Socket* socket = nullptr;
        try {
            socket = listening->accept();
        } catch (Exception* e) {
            if (!Shutdown::requested()) log.log(1, scratch.append("TLS: ")->append(e->message));
            delete e;
            return;
        }
        // Copied, because the socket object is deleted below while the log lines and the relay
        // still need the address.
        String peer(socket->peerAddress());
        int fd = socket->fd();
        // Detaches the descriptor, so that deleting the wrapper leaves it open for the relay; the
        // early exits below must therefore close fd themselves.
        socket->release();
        delete socket;
        if (Shutdown::requested()) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
            return;
        }
        // At a limit of 512, a connection arriving with 511 relays running is taken; with 512
        // running it is closed before a TLS session is made.
        if (TLSRelay::running() >= maxRelays) {
            log.log(2, scratch.append("TLS: too many connections, ")->append(peer)->append(" refused"));
            close(fd);
            continue;
        }
        log.logf4("TLS connection from %s accepted", peer.cstr());
        SSL* session = context->newSession();
        if (session == nullptr) {
            close(fd);
            continue;
        }
        TLSRelay* relay = new TLSRelay(session, fd, peer.cstr(), serveChannel);
        int err = relay->start();
        if (err != 0) {
            log.log(1, scratch.append("TLS: cannot create thread, errno = ")->append(err));
            delete relay;
        }
    }
}

}  // namespace pyrelle
