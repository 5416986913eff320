#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/Config.h"
#include "protocol/ServerPro.h"

namespace pyrelle {

// A connection object on one end of a socket pair; the test is the client
// on the other end.
class TestWire {
public:
    TestWire() {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        client = fds[0];
        server = new ServerPro(fds[1]);
    }
    ~TestWire() {
        delete server;
        if (client >= 0) close(client);
    }

    void send(const std::string& line) { sendRaw(line + "\n"); }
    void sendRaw(const std::string& bytes) {
        ssize_t n = ::write(client, bytes.data(), bytes.size());
        (void)n;
    }
    // Sends one line and runs one command; returns what the server wrote.
    std::string command(const std::string& line) {
        send(line);
        server->readCommand();
        return received();
    }
    // Everything the server has written so far.
    std::string received() {
        std::string out;
        char buffer[4096];
        for (;;) {
            struct pollfd p = {client, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, (size_t)n);
        }
        return out;
    }
    void closeClient() {
        close(client);
        client = -1;
    }

    int client;
    ServerPro* server;
};

// Sets the active value of an item for the length of a test.
class ItemOverride {
public:
    ItemOverride(const char* name, const char* text) : index(config.itemIndex(name)) {
        ConfigItem* item = config.getItem(index);
        old = item->valueText(item->activeValue);
        item->setFromText(item->activeValue, text);
    }
    ~ItemOverride() {
        ConfigItem* item = config.getItem(index);
        item->setFromText(item->activeValue, old->cstr());
        delete old;
    }

private:
    int index;
    String* old;
};

}  // namespace pyrelle
