#include "daemon/WebPool.h"

#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/Exception.h"
#include "base/ServerLinks.h"
#include "base/Socket.h"
#include "base/Thread.h"
#include "daemon/Connections.h"
#include "daemon/Pyrelle.h"
#include "log/Log.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

namespace pyrelle {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One connection of the pool. It belongs to the watcher while it waits
// (registered with epoll), to the queue, or to the one worker that answers
// it; it passes between them under the pool's mutex.
struct Link {
    enum State { FIRST, IDLE, HEAD, DRAIN };
    explicit Link(Socket* s) : socket(s) {}
    Socket* socket;
    State state = FIRST;
    int64_t deadline = 0;  // of the state
    int64_t drainEnd = 0;  // the bound of the whole drain
    int served = 0;        // requests answered
    bool counted = false;  // holds a place of Connections::httpBegins
    bool detect = false;   // opens with PYRL: the worker decides what it is
};

std::mutex poolLock;
std::condition_variable queued;
std::deque<Link*> ready;       // heads complete, waiting for a worker
std::vector<Link*> returned;   // answered, back to the watcher
bool shutting = false;
bool watching = false;         // the watcher runs and takes what is returned
int epollFd = -1;
std::atomic<int> wakeFd{-1};
char wakeMarker;               // the epoll tag of wakeFd

// The end of a connection: the descriptor is forgotten before it is closed.
void closeLink(Link* link) {
    int fd = link->socket->fd();
    Connections::forget(fd);
    link->socket->release();
    delete link->socket;
    ::close(fd);
    if (link->counted) Connections::httpEnds();
    delete link;
}

// A native connection, or one whose first word decides it: a thread of its
// own, as every connection had before the pool.
void toThread(Link* link, bool native) {
    Socket* socket = link->socket;
    if (link->counted) Connections::httpEnds();
    delete link;
    Pyrelle* thread = new Pyrelle(socket, native);
    int err = thread->start();
    if (err != 0) {
        log.log(1, scratch.append("Connection: cannot create thread, errno = ")->append(err));
        shutdown(socket->fd(), SHUT_RDWR);
        delete thread;
    }
}

void wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;  // a full counter already wakes the watcher
}

// A worker hands an answered connection back; after the end it closes it
// itself, since the watcher may be gone.
void giveBack(Link* link) {
    {
        std::lock_guard<std::mutex> guard(poolLock);
        if (watching) {
            returned.push_back(link);
            link = nullptr;
        }
    }
    if (link != nullptr) {
        closeLink(link);
        return;
    }
    wake();
}

const char* const httpMethods[] = {"GET", "HEAD", "POST"};

// Whether what the peer sent so far can be read without waiting: the head
// is complete, or the first word is no method whose head is read, or the
// head is longer than the parser takes (it refuses it), or the peer has
// ended its side. *any: whether anything arrived.
bool requestReady(int fd, bool ended, bool* any) {
    static thread_local char peek[RequestInput::MAX_HEAD + 1];
    ssize_t n = recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
        *any = false;
        return ended || !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    *any = n > 0;
    if (n == 0 || ended || n >= RequestInput::MAX_HEAD) return true;
    if (n >= 4 && strncasecmp(peek, "PYRL", 4) == 0) return true;
    for (ssize_t i = 1; i < n; i++)
        if (peek[i] == '\n' && (peek[i - 1] == '\n' || (i >= 2 && peek[i - 1] == '\r' && peek[i - 2] == '\n')))
            return true;
    for (ssize_t i = 0; i < n; i++) {
        if ((unsigned char)peek[i] > 32) continue;
        for (const char* method : httpMethods)
            if ((size_t)i == strlen(method) && strncasecmp(peek, method, i) == 0) return false;
        return true;
    }
    return false;
}

class Worker : public Thread {
public:
    void run() override {
        for (;;) {
            Link* link = nullptr;
            {
                std::unique_lock<std::mutex> guard(poolLock);
                queued.wait(guard, [] { return shutting || !ready.empty(); });
                if (shutting) break;
                link = ready.front();
                ready.pop_front();
            }
            serve(link);
        }
        Connections::threadEnds();
    }

private:
    static void serve(Link* link) {
        Socket* socket = link->socket;
        if (link->detect) {
            link->detect = false;
            if (ServerLinks::serveNative && HTTPServer::opensWithPyrl(socket)) {
                toThread(link, false);
                return;
            }
            if (!Connections::httpBegins()) {
                log.log(4, "HTTP connection limit reached, connection closed");
                shutdown(socket->fd(), SHUT_RDWR);
                closeLink(link);
                return;
            }
            link->counted = true;
        }
        HTTPServer::Next next = HTTPServer::Next::CLOSE;
        // Requests the client sent ahead, already read into the buffer, are
        // answered at once.
        do {
            next = answer(link);
        } while (next == HTTPServer::Next::KEEP && socket->inputStream()->available() > 0);
        if (next == HTTPServer::Next::NATIVE) {
            toThread(link, true);
            return;
        }
        if (next == HTTPServer::Next::KEEP) {
            link->state = Link::IDLE;
        } else {
            // The peer sees the end of the answer now; the watcher drains.
            shutdown(socket->fd(), SHUT_WR);
            link->state = Link::DRAIN;
        }
        giveBack(link);
    }

    static HTTPServer::Next answer(Link* link) {
        try {
            return HTTPServer::answerOne(link->socket, ++link->served, false);
        } catch (Exception* e) {
            log.log(1, scratch.append("Exception: ")->append(e->message));
            delete e;
        } catch (const std::exception& e) {
            log.log(1, scratch.append("Exception: ")->append(e.what()));
        } catch (...) {
            log.log(1, "Exception: unknown");
        }
        return HTTPServer::Next::CLOSE;
    }
};

class Watcher : public Thread {
public:
    void run() override {
        std::vector<struct epoll_event> events(256);
        while (!isShut()) {
            int64_t now = nowMs();
            int timeout = nextScan <= now ? 0 : (int)std::min<int64_t>(nextScan - now, 1000);
            int n = epoll_wait(epollFd, events.data(), (int)events.size(), timeout);
            bool woken = false;
            for (int i = 0; i < n; i++) {
                if (events[i].data.ptr == &wakeMarker)
                    woken = true;
                else
                    event(static_cast<Link*>(events[i].data.ptr), events[i].events);
            }
            // After the others: a connection taken back here may have had
            // an event of its earlier registration in the same batch.
            if (woken) takeReturned();
            if (nowMs() >= nextScan) scan();
        }
        end();
        Connections::threadEnds();
    }

private:
    std::unordered_set<Link*> held;
    int64_t nextScan = INT64_MAX;

    static bool isShut() {
        std::lock_guard<std::mutex> guard(poolLock);
        return shutting;
    }

    void hold(Link* link, int64_t deadline) {
        link->deadline = deadline;
        if (deadline < nextScan) nextScan = deadline;
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        // Edge-triggered: a head that is still arriving is looked at again
        // when more of it comes, not at every turn.
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = link;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, link->socket->fd(), &ev) != 0) {
            log.log(1, scratch.append("WebPool: epoll_ctl: ")->append(strerror(errno)));
            closeLink(link);
            return;
        }
        held.insert(link);
    }

    void release(Link* link) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, link->socket->fd(), nullptr);
        held.erase(link);
    }

    void takeReturned() {
        uint64_t count;
        ssize_t r = ::read(wakeFd, &count, sizeof count);
        (void)r;
        std::vector<Link*> back;
        {
            std::lock_guard<std::mutex> guard(poolLock);
            back.swap(returned);
        }
        int64_t now = nowMs();
        for (Link* link : back) {
            if (link->state == Link::FIRST)
                hold(link, link->deadline);
            else if (link->state == Link::IDLE)
                hold(link, now + HTTPServer::KEEP_ALIVE_IDLE_SECONDS * 1000);
            else
                startDrain(link, now, false);
        }
    }

    // Shut for writing already when the worker ended it.
    void startDrain(Link* link, int64_t now, bool registered) {
        if (link->state != Link::DRAIN) shutdown(link->socket->fd(), SHUT_WR);
        link->state = Link::DRAIN;
        link->drainEnd = now + (int64_t)Socket::drainTotalSeconds * 1000;
        int64_t deadline = std::min(now + (int64_t)Socket::drainSeconds * 1000, link->drainEnd);
        if (registered) {
            link->deadline = deadline;
            if (deadline < nextScan) nextScan = deadline;
            // What is there already makes no new edge.
            discard(link, now);
        } else {
            // Registering reports what is there already.
            hold(link, deadline);
        }
    }

    // Reads what a draining peer sends; closed once it ends its side.
    void discard(Link* link, int64_t now) {
        char bytes[4096];
        for (;;) {
            ssize_t n = recv(link->socket->fd(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            release(link);
            closeLink(link);
            return;
        }
        link->deadline = std::min(now + (int64_t)Socket::drainSeconds * 1000, link->drainEnd);
    }

    void event(Link* link, uint32_t what) {
        int64_t now = nowMs();
        if (link->state == Link::DRAIN) {
            discard(link, now);
            return;
        }
        bool any = false;
        bool ended = (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        bool complete = requestReady(link->socket->fd(), ended, &any);
        if (!complete && !any) return;
        if (link->state != Link::HEAD) {
            if (link->state == Link::FIRST && !admit(link)) return;
            // The whole request within the request time limit, as the
            // parser's own deadline counts it.
            link->state = Link::HEAD;
            link->deadline = now + (int64_t)RequestInput::readSeconds * 1000;
            if (link->deadline < nextScan) nextScan = link->deadline;
        }
        if (complete) toWorker(link);
    }

    // The peer spoke first: a web client, which counts towards the web
    // bound from its first byte (beyond it, it is closed at once); one that
    // opens with PYRL, or may yet, is left to the worker to tell.
    bool admit(Link* link) {
        char word[4];
        ssize_t n = recv(link->socket->fd(), word, sizeof word, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 && strncasecmp(word, "PYRL", n) == 0) {
            link->detect = true;
        } else if (Connections::httpBegins()) {
            link->counted = true;
        } else {
            log.log(4, "HTTP connection limit reached, connection closed");
            release(link);
            shutdown(link->socket->fd(), SHUT_RDWR);
            closeLink(link);
            return false;
        }
        return true;
    }

    void toWorker(Link* link) {
        release(link);
        {
            std::lock_guard<std::mutex> guard(poolLock);
            ready.push_back(link);
        }
        queued.notify_one();
    }

    void expired(Link* link, int64_t now) {
        switch (link->state) {
        case Link::FIRST:
            // A peer that waits for the greeting speaks the native protocol.
            release(link);
            toThread(link, true);
            break;
        case Link::HEAD:
            log.log(1, "Exception: request timeout");
            startDrain(link, now, true);
            break;
        case Link::IDLE:
            startDrain(link, now, true);
            break;
        case Link::DRAIN:
            release(link);
            closeLink(link);
            break;
        }
    }

    void scan() {
        int64_t now = nowMs();
        std::vector<Link*> due;
        nextScan = INT64_MAX;
        for (Link* link : held) {
            if (link->deadline <= now)
                due.push_back(link);
            else if (link->deadline < nextScan)
                nextScan = link->deadline;
        }
        for (Link* link : due) {
            expired(link, now);
            // A link still held has its next deadline.
            if (held.count(link) > 0 && link->deadline < nextScan) nextScan = link->deadline;
        }
    }

    void end() {
        std::vector<Link*> left;
        {
            std::lock_guard<std::mutex> guard(poolLock);
            watching = false;
            left.swap(returned);
            left.insert(left.end(), ready.begin(), ready.end());
            ready.clear();
        }
        for (Link* link : held) {
            epoll_ctl(epollFd, EPOLL_CTL_DEL, link->socket->fd(), nullptr);
            left.push_back(link);
        }
        held.clear();
        for (Link* link : left) {
            shutdown(link->socket->fd(), SHUT_RDWR);
            closeLink(link);
        }
    }
};

// Made once, at the first connection; false when the pool cannot run.
bool startPool() {
    static std::once_flag once;
    static bool running = false;
    std::call_once(once, [] {
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epollFd < 0 || wakeFd < 0) {
            log.log(1, scratch.append("WebPool: ")->append(strerror(errno)));
            return;
        }
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.ptr = &wakeMarker;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) return;
        {
            std::lock_guard<std::mutex> guard(poolLock);
            watching = true;
        }
        Connections::threadBegins();
        Watcher* watcher = new Watcher();
        int err = watcher->start();
        if (err != 0) {
            log.log(1, scratch.append("WebPool: cannot create the watcher thread, errno = ")->append(err));
            delete watcher;
            Connections::threadEnds();
            std::lock_guard<std::mutex> guard(poolLock);
            watching = false;
            return;
        }
        int workers = 0;
        for (int i = 0; i < WebPool::WORKERS; i++) {
            Connections::threadBegins();
            Worker* worker = new Worker();
            err = worker->start();
            if (err != 0) {
                delete worker;
                Connections::threadEnds();
                break;
            }
            workers++;
        }
        if (workers < WebPool::WORKERS)
            log.log(1, scratch.append("WebPool: ")->append(workers)->append(" worker threads of ")->append(WebPool::WORKERS));
        running = workers > 0;
        if (!running) WebPool::shut();
    });
    return running;
}

}  // namespace

bool WebPool::add(Socket* socket) {
    if (!startPool()) return false;
    Link* link = new Link(socket);
    link->deadline = nowMs() + Connections::greetingDelayMs;
    Connections::track(socket->fd());
    {
        std::lock_guard<std::mutex> guard(poolLock);
        if (!shutting) {
            returned.push_back(link);
            link = nullptr;
        }
    }
    if (link != nullptr) {
        shutdown(socket->fd(), SHUT_RDWR);
        closeLink(link);
        return true;
    }
    wake();
    return true;
}

void WebPool::shut() {
    {
        std::lock_guard<std::mutex> guard(poolLock);
        shutting = true;
    }
    queued.notify_all();
    if (wakeFd.load() >= 0) wake();
}

}  // namespace pyrelle
