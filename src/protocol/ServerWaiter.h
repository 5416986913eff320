#pragma once
#include <cstdint>

#include "queues/ServiceWaiter.h"

namespace pyrelle {

class Server;

// Lets a native connection wait in a Queue (a session slot of the store, a
// drive of the writer queues): hints go to its client, a line from the
// client during the wait goes through filterCancel.
class ServerWaiter : public ServiceWaiter {
public:
    // forecast: the wait is for a drive to write with, whose predicted
    // start the client may ask to hear.
    explicit ServerWaiter(Server& server, bool forecast = false) : server(server), forecast(forecast) {}

    DriveHolder holder() override;
    int32_t connectionNumber() override;
    bool isOffline() override;
    // True at once when the connection's input stream already holds read
    // bytes: a poll of the descriptor would not see them.
    bool waitForInput(int32_t ms) override;
    int32_t filterCancel(bool inputReady) override;
    void hint(String* tmp) override;  // takes tmp
    void setDrive(int index, bool reading) override;
    // Sends "HINT startsIn SECONDS" when the wait begins and whenever the
    // prediction moves away from what the client was told.
    void waiting(int32_t number) override;

private:
    Server& server;
    bool forecast;
    double told = -1;    // the seconds last sent
    double toldAt = 0;   // when, in monotonic seconds
};

}  // namespace pyrelle
