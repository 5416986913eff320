#pragma once
#include <cstdint>

namespace pyrelle {

// Messages to the service manager in systemd's notification protocol: one
// datagram of NAME=VALUE lines to the AF_UNIX socket named by NOTIFY_SOCKET
// (a leading @ names an abstract socket). Without that variable nothing is
// sent. Safe from any thread once init() has run.
class ServiceNotify {
public:
    // Reads NOTIFY_SOCKET and the watchdog's WATCHDOG_USEC/WATCHDOG_PID and
    // removes them from the environment, so that no child inherits them.
    static void init();
    // Sends message (for example "READY=1"); false when not sent.
    static bool send(const char* message);
    // How often the watchdog wants WATCHDOG=1 (half its interval), in
    // milliseconds; 0 when no watchdog is set for this process.
    static int watchdogMillis();
};

}  // namespace pyrelle
