#pragma once
// The native connection as the waits of the queues and the store see it.
// Header-only, so that only code that already has the connection class
// (the protocol library) pulls it in.
#include "base/String.h"
#include "protocol/Server.h"
#include "queues/Reservation.h"
#include "queues/ServiceWaiter.h"

namespace pyrelle {

class ServerWaiter : public ServiceWaiter {
public:
    explicit ServerWaiter(Server& server) : server(server) {}

    Server* connection() override { return &server; }
    int32_t connectionNumber() override { return server.connectionNumber; }
    bool isOffline() override { return server.offline; }
    bool waitForInput(int32_t ms) override { return waitForStreamInput(server.inStream, ms); }
    int32_t filterCancel(bool inputReady) override { return server.filterCancel(inputReady ? 1 : 0); }
    void hint(String* tmp) override { server.toClient("HINT", tmp); }
    void setDrive(int index, bool reading) override {
        if (reading) {
            server.readerIndex = index;
        } else {
            server.writerIndex = index;
        }
    }

private:
    Server& server;
};

}  // namespace pyrelle
