#pragma once

namespace pyrelle {

// The one owner of the objects a configuration reload replaces: the writer
// queues, the spool store and the accounts (reachable as `writerQueues`,
// `store` and `accounts`). Made once by the server's main routine; it makes
// them only through the connection bookkeeping (requestReload), which
// replaces them while no native connection is open, and destroys them in the
// reverse order when the server ends.
class ServerObjects {
public:
    ServerObjects();   // the process's owner from now on; makes nothing yet
    ~ServerObjects();  // accounts, store, writer queues: the reverse of apply()
    ServerObjects(const ServerObjects&) = delete;
    ServerObjects& operator=(const ServerObjects&) = delete;

    // The owner while one exists, else null.
    static ServerObjects* current();

private:
    friend void requestReload();
    // Replaces the writer queues, the store and the accounts for the
    // configuration now active, when it is usable (problem level at most 99).
    // Only requestReload calls it, holding the connection mutex with no
    // native connection open.
    void apply();
};

}  // namespace pyrelle
