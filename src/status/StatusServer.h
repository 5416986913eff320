#pragma once
#include "base/Thread.h"

namespace pyrelle {

// The optional second port (statusPortNo): one thread that answers page
// requests one at a time, so the status can be read while the main port is
// busy. The editor is not served here; its pages are moved to the main port.
class StatusServer : public Thread {
public:
    explicit StatusServer(int port);
    void run() override;

    // Pause between attempts to bind a busy port (tests shorten it).
    static int retrySeconds;

    // At the server's end: shuts the port and the request being answered,
    // so that the thread leaves.
    static void shut();
    // Waits at most milliseconds for the thread to leave; true when it left
    // (or never ran).
    static bool waitForEnd(int milliseconds);

private:
    int port;
};

}  // namespace pyrelle
