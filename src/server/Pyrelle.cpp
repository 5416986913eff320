#include "server/Pyrelle.h"

#include "base/Exception.h"
#include "log/Log.h"
#include "server/Connections.h"
#include "web/HTTPServer.h"

namespace pyrelle {

Pyrelle::Pyrelle(Socket* s) : socket(s) {}

Pyrelle::~Pyrelle() {
    delete socket;
}

void Pyrelle::run() {
    try {
        // A peer that speaks first is a web client; one that waits for the
        // greeting speaks the native protocol.
        if (socket->inputStream()->waitForInput(10000)) {
            HTTPServer::run(socket);
        } else {
            serveNative(socket);
        }
    } catch (Exception* e) {
        log.log(1, scratch.append("Exception: ")->append(e->message));
        delete e;
    } catch (const char* text) {
        log.log(1, scratch.append("Catched: ")->append(text));
    }
    log.trace("threads", scratch.append("terminated"));
}

}  // namespace pyrelle
