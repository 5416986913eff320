#include "server/Pyrelle.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Exception.h"
#include "log/Log.h"
#include "server/Connections.h"

namespace pyrelle {

Pyrelle::Pyrelle(Socket* s) : socket(s) {}

Pyrelle::~Pyrelle() {
    delete socket;
}

// Until the web server is built every HTTP request gets this page.
static void answerNotImplemented(int fd) {
    static const char page[] =
        "HTTP/1.0 501 Not Implemented\r\n"
        "Content-Type: text/html\r\n"
        "Connection: close\r\n"
        "\r\n"
        "<html><head><title>501 Not Implemented</title></head>\n"
        "<body><h1>501 Not Implemented</h1>\n"
        "<p>This server does not serve web pages yet.</p></body></html>\n";
    size_t done = 0;
    while (done < sizeof page - 1) {
        ssize_t n = ::write(fd, page + done, sizeof page - 1 - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
}

void Pyrelle::run() {
    try {
        // A peer that speaks first is a web client; one that waits for the
        // greeting speaks the native protocol.
        if (socket->inputStream()->waitForInput(10000)) {
            answerNotImplemented(socket->fd());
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
