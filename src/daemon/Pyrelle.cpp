#include "daemon/Pyrelle.h"

#include <sys/socket.h>

#include <exception>

#include "base/Exception.h"
#include "log/Log.h"
#include "daemon/Connections.h"
#include "web/HTTPServer.h"

namespace pyrelle {

namespace {
thread_local Pyrelle* running = nullptr;
}

void Pyrelle::becameNative() {
    Pyrelle* self = running;
    if (self != nullptr && self->countedAsHttp) {
        self->countedAsHttp = false;
        Connections::httpEnds();
    }
}

Pyrelle::Pyrelle(Socket* s, bool n) : socket(s), native(n) {
    Connections::threadBegins();
    Connections::track(socket->fd());
}

Pyrelle::~Pyrelle() {
    // Drained while the bookkeeping still knows the descriptor, so that a
    // shutdown cuts the drain short; forgotten before it is closed.
    socket->drain();
    Connections::forget(socket->fd());
    delete socket;
    if (countedAsHttp) Connections::httpEnds();
    Connections::threadEnds();
}

void Pyrelle::run() {
    running = this;
    try {
        // A peer that speaks first is a web client; one that waits for the
        // greeting speaks the native protocol.
        if (!native && socket->inputStream()->waitForInput(Connections::greetingDelayMs)) {
            // Beyond the limit a web client is closed at once: each one
            // holds a thread and a descriptor. A native client that opens
            // with PYRL is held to the native limit instead.
            if (HTTPServer::opensWithPyrl(socket)) {
                HTTPServer::run(socket);
            } else if (Connections::httpBegins()) {
                // Counted until the socket's closing drain is over.
                countedAsHttp = true;
                HTTPServer::run(socket);
            } else {
                log.log(4, "HTTP connection limit reached, connection closed");
                shutdown(socket->fd(), SHUT_RDWR);
            }
        } else {
            serveNative(socket);
        }
    } catch (Exception* e) {
        log.log(1, scratch.append("Exception: ")->append(e->message));
        delete e;
    } catch (const char* text) {
        log.log(1, scratch.append("Catched: ")->append(text));
    } catch (const std::exception& e) {
        log.log(1, scratch.append("Exception: ")->append(e.what()));
    } catch (...) {
        log.log(1, "Exception: unknown");
    }
    running = nullptr;
    log.trace("threads", scratch.append("terminated"));
}

}  // namespace pyrelle
