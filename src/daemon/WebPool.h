#pragma once

namespace pyrelle {

class Socket;

// The main port's connections until they are known to be native, and every
// web connection: one watcher thread holds them while they are silent or
// idle (epoll), and a fixed number of worker threads answer their requests,
// one request at a time. An idle keep-alive connection, a request whose head
// is still arriving and a closing drain hold no worker; a worker gets a
// connection only once its request's head is complete, so it never waits for
// a slow client's head. A connection that stays silent for the greeting delay
// is native and gets a thread of its own (Pyrelle), as does one that opens
// with PYRL.
//
// The queue of requests waiting for a worker is bounded by the web
// connection limit (Connections::httpLimit): a connection beyond it is
// closed as it speaks, before it is queued.
class WebPool {
public:
    // Worker threads: the pages are made from memory and answered at once,
    // so a few more than the cores of a small server suffice.
    static constexpr int WORKERS = 16;

    // Makes the workers (once; add() does it too when it was not done):
    // false when none could be made.
    static bool start();
    // Takes over an accepted connection. False, and nothing taken, when the
    // pool cannot run (its threads could not be made): the caller then gives
    // the connection a thread of its own.
    static bool add(Socket* socket);
    // At the server's end: the workers leave once their request is answered,
    // the watcher closes what it holds. Every pool thread counts among the
    // connection threads (Connections::threadBegins), so waitForThreads also
    // waits for them.
    static void shut();
};

}  // namespace pyrelle
