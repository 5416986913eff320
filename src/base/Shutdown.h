#pragma once

namespace pyrelle {

// The process-wide "shutting down" state. Set once by SIGTERM (or a failed
// listening socket); long-running work (a burn, a wait for a disc) checks it
// and ends early, while the connection's sockets are shut so that blocked
// reads return. Lock-free, safe from any thread.
class Shutdown {
public:
    static void request();
    static bool requested();
};

}  // namespace pyrelle
