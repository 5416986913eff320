#include "server/Pyrelle.h"

#include "base/Exception.h"
#include "log/Log.h"

namespace pyrelle {

Pyrelle::Pyrelle(Socket* s) : socket(s) {}

Pyrelle::~Pyrelle() {
    delete socket;
}

void Pyrelle::run() {
    try {
        // The protocol choice and the native command loop are added with the
        // connection handling; until then a connection is closed at once.
    } catch (Exception* e) {
        log.log(1, scratch.append("Exception: ")->append(e->message));
        delete e;
    } catch (const char* text) {
        log.log(1, scratch.append("Catched: ")->append(text));
    }
    log.trace("threads", scratch.append("terminated"));
}

}  // namespace pyrelle
