#include "daemon/WebPool.h"

#include <pthread.h>
#include <signal.h>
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
#include "base/PrintWriter.h"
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
    ~Link() { delete out; }
    Socket* socket;
    PrintWriter* out = nullptr;  // made at the first request
    const String* peer = nullptr;
    State state = FIRST;
    int64_t deadline = 0;  // of the state
    int64_t drainEnd = 0;  // the bound of the whole drain
    int served = 0;        // requests answered
    bool counted = false;  // holds a place of Connections::httpBegins
    bool detect = false;   // opens with PYRL: the worker decides what it is
};

// The queue of connections whose request can be answered, the leadership
// and the end, under poolLock. The held connections (registered with epoll)
// and their deadlines, under heldLock; never both locks at once.
//
// Never destroyed: a worker may still wait on them while the process ends
// (after a failed start, or when the connection threads were not all gone).
std::mutex& poolLock = *new std::mutex;
std::condition_variable& queued = *new std::condition_variable;
std::deque<Link*>& ready = *new std::deque<Link*>;
// The lead: one worker at a time waits in epoll_wait for all connections
// (leading), then answers what it saw (servingSince, 0 while it waits). A
// standby follower takes the lead over (a new leadTurn) from a leader that
// takes longer than TAKE_OVER_MS with an answer.
bool leading = false;
int64_t leadTurn = 0;
int64_t servingSince = 0;
int64_t lastServing = 0;
bool standing = false;
// The standby sleeps without a timeout while no answer has been made for a
// second; the leader wakes it (standbyWake) when it starts one again, and
// the pool when a request is queued or at the end.
bool standbyAsleep = false;
std::condition_variable& standbyWake = *new std::condition_variable;
const int TAKE_OVER_MS = 5;
int workersLeft = 0;
std::atomic<bool> shutting{false};
std::mutex& heldLock = *new std::mutex;
std::unordered_set<Link*>& held = *new std::unordered_set<Link*>;
int64_t nextScan = INT64_MAX;
// The deadline the leader sleeps until in epoll_wait (INT64_MIN: none
// sleeps); an earlier one registered meanwhile wakes it through wakeFd.
int64_t leaderSleepsUntil = INT64_MIN;
int epollFd = -1;
std::atomic<int> wakeFd{-1};
char wakeMarker;        // the epoll tag of wakeFd

void wakeLeader() {
    int fd = wakeFd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
}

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

// Registers a waiting connection (under heldLock); closed when it cannot be.
void registerLink(Link* link, int64_t deadline) {
    link->deadline = deadline;
    if (deadline < nextScan) nextScan = deadline;
    if (deadline < leaderSleepsUntil) {
        leaderSleepsUntil = INT64_MIN;
        wakeLeader();
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    // Edge-triggered: a head that is still arriving is looked at again when
    // more of it comes, not at every turn. Registering reports what is
    // there already.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = link;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, link->socket->fd(), &ev) != 0) {
        log.log(1, scratch.append("WebPool: epoll_ctl: ")->append(strerror(errno)));
        closeLink(link);
        return;
    }
    held.insert(link);
}

// Hands a connection to the one who waits for all of them; after the end
// it is closed instead.
void hold(Link* link, int64_t deadline) {
    std::lock_guard<std::mutex> guard(heldLock);
    if (shutting.load()) {
        shutdown(link->socket->fd(), SHUT_RDWR);
        closeLink(link);
        return;
    }
    registerLink(link, deadline);
}

// The drain of the graceful close: the end was sent (shut for writing);
// the peer's last bytes are read and dropped until it ends, is silent for
// the drain time, or the whole drain time has passed.
void setDrain(Link* link, int64_t now) {
    link->state = Link::DRAIN;
    link->drainEnd = now + (int64_t)Socket::drainTotalSeconds * 1000;
    link->deadline = std::min(now + (int64_t)Socket::drainSeconds * 1000, link->drainEnd);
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


// What the worker that waits for all connections does with their events and
// deadlines, under heldLock. The connections whose request can be answered
// are collected in due.
class Leader {
public:
    explicit Leader(std::vector<Link*>& due) : due(due) {}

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
        if (complete) {
            release(link);
            due.push_back(link);
        }
    }

    void scan() {
        int64_t now = nowMs();
        std::vector<Link*> expired;
        nextScan = INT64_MAX;
        for (Link* link : held) {
            if (link->deadline <= now)
                expired.push_back(link);
            else if (link->deadline < nextScan)
                nextScan = link->deadline;
        }
        for (Link* link : expired) {
            expire(link, now);
            // One still held has its next deadline.
            if (held.count(link) > 0 && link->deadline < nextScan) nextScan = link->deadline;
        }
    }

private:
    std::vector<Link*>& due;

    static void release(Link* link) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, link->socket->fd(), nullptr);
        held.erase(link);
    }

    // Reads what a draining peer sends; closed once it ends its side.
    static void discard(Link* link, int64_t now) {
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

    // The peer spoke first: a web client, which counts towards the web
    // bound from its first byte (beyond it, it is closed at once); one that
    // opens with PYRL, or may yet, is left to the worker to tell.
    static bool admit(Link* link) {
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

    static void expire(Link* link, int64_t now) {
        switch (link->state) {
        case Link::FIRST:
            // A peer that waits for the greeting speaks the native protocol.
            release(link);
            toThread(link, true);
            break;
        case Link::HEAD:
            log.log(1, "Exception: request timeout");
            shutdown(link->socket->fd(), SHUT_WR);
            setDrain(link, now);
            // What is there already makes no new edge.
            discard(link, now);
            break;
        case Link::IDLE:
            shutdown(link->socket->fd(), SHUT_WR);
            setDrain(link, now);
            discard(link, now);
            break;
        case Link::DRAIN:
            release(link);
            closeLink(link);
            break;
        }
    }
};

// The workers take turns at waiting for all held connections (one at a
// time, so that each connection's events have one reader): the one that
// waits answers the first request that can be answered itself and hands the
// others to the queue. A request is thus mostly answered by the thread that
// saw it arrive, without waking another.
class Worker : public Thread {
public:
    void run() override {
        std::unique_lock<std::mutex> guard(poolLock);
        while (!shutting.load()) {
            if (!ready.empty()) {
                Link* link = ready.front();
                ready.pop_front();
                guard.unlock();
                serve(link);
                guard.lock();
            } else if (!leading) {
                leading = true;
                lead(guard);
            } else if (!standing) {
                standby(guard);
            } else {
                queued.wait(guard);
            }
        }
        bool last = --workersLeft == 0;
        guard.unlock();
        if (last) closeAll();
        Connections::threadEnds();
    }

private:
    // Holds the lead (under poolLock): waits, answers what it sees, waits
    // again, until another worker takes the lead over from it.
    static void lead(std::unique_lock<std::mutex>& guard) {
        int64_t mine = ++leadTurn;
        for (;;) {
            servingSince = 0;
            guard.unlock();
            Link* link = waitForRequests();
            guard.lock();
            if (link == nullptr) {
                leading = false;
                return;
            }
            // Answered without a hand-over; a long answer has the standby
            // take the lead meanwhile.
            servingSince = nowMs();
            lastServing = servingSince;
            if (standbyAsleep) standbyWake.notify_one();
            guard.unlock();
            serve(link);
            guard.lock();
            if (leadTurn != mine) return;
        }
    }

    // One follower waits with a timeout, so that a leader that takes long
    // with an answer does not hold the others' requests: it takes the lead
    // over then. It looks often while answers are being made; a second after
    // the last one it sleeps until the leader starts the next.
    static void standby(std::unique_lock<std::mutex>& guard) {
        standing = true;
        for (;;) {
            int64_t now = nowMs();
            if (now - lastServing < 1000) {
                queued.wait_for(guard, std::chrono::milliseconds(TAKE_OVER_MS));
            } else {
                standbyAsleep = true;
                standbyWake.wait(guard);
                standbyAsleep = false;
            }
            if (shutting.load() || !ready.empty()) break;
            if (!leading) break;
            if (servingSince != 0 && nowMs() - servingSince >= TAKE_OVER_MS) {
                standing = false;
                lead(guard);
                return;
            }
        }
        standing = false;
    }

private:
    // Waits until a request can be answered: that one is returned, the
    // others are queued. Null at the end of the server.
    static Link* waitForRequests() {
        static thread_local struct epoll_event events[64];
        std::vector<Link*> due;
        while (!shutting.load()) {
            int timeout;
            {
                std::lock_guard<std::mutex> guard(heldLock);
                int64_t now = nowMs();
                // Without a deadline it sleeps until something happens; one
                // set meanwhile by another thread wakes it (registerLink).
                if (nextScan == INT64_MAX) {
                    timeout = -1;
                } else {
                    timeout = nextScan <= now ? 0 : (int)std::min<int64_t>(nextScan - now, INT32_MAX);
                }
                leaderSleepsUntil = nextScan;
            }
            int n = epoll_wait(epollFd, events, 64, timeout);
            {
                std::lock_guard<std::mutex> guard(heldLock);
                leaderSleepsUntil = INT64_MIN;
                Leader leader(due);
                for (int i = 0; i < n; i++) {
                    if (events[i].data.ptr == &wakeMarker) {
                        uint64_t count;
                        ssize_t r = ::read(wakeFd.load(), &count, sizeof count);
                        (void)r;
                    } else {
                        leader.event(static_cast<Link*>(events[i].data.ptr), events[i].events);
                    }
                }
                if (nowMs() >= nextScan) leader.scan();
            }
            if (due.empty()) continue;
            if (due.size() > 1) {
                {
                    std::lock_guard<std::mutex> guard(poolLock);
                    ready.insert(ready.end(), due.begin() + 1, due.end());
                    if (standbyAsleep) standbyWake.notify_one();
                }
                for (size_t i = 1; i < due.size(); i++) queued.notify_one();
            }
            return due[0];
        }
        return nullptr;
    }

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
        // Requests the client sent ahead are answered at once: those already
        // read into the buffer, and one whose head is there to read.
        bool any = false;
        do {
            next = answer(link);
        } while (next == HTTPServer::Next::KEEP &&
                 (socket->inputStream()->available() > 0 || (requestReady(socket->fd(), false, &any) && any)));
        int64_t now = nowMs();
        if (next == HTTPServer::Next::NATIVE) {
            toThread(link, true);
        } else if (next == HTTPServer::Next::KEEP) {
            link->state = any ? Link::HEAD : Link::IDLE;
            hold(link, now + (any ? (int64_t)RequestInput::readSeconds * 1000
                                  : (int64_t)HTTPServer::KEEP_ALIVE_IDLE_SECONDS * 1000));
        } else {
            // The peer sees the end of the answer now.
            shutdown(socket->fd(), SHUT_WR);
            setDrain(link, now);
            hold(link, link->deadline);
        }
    }

    static HTTPServer::Next answer(Link* link) {
        try {
            if (link->out == nullptr) {
                link->out = new PrintWriter(link->socket->fd());
                link->peer = &link->socket->peerAddress();
            }
            return HTTPServer::answerOne(link->socket, *link->out, *link->peer, ++link->served, false);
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

    // The last worker to leave closes what is left.
    static void closeAll() {
        std::vector<Link*> left;
        {
            std::lock_guard<std::mutex> guard(poolLock);
            left.assign(ready.begin(), ready.end());
            ready.clear();
        }
        {
            std::lock_guard<std::mutex> guard(heldLock);
            for (Link* link : held) {
                epoll_ctl(epollFd, EPOLL_CTL_DEL, link->socket->fd(), nullptr);
                left.push_back(link);
            }
            held.clear();
        }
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
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epollFd < 0 || wake < 0) {
            log.log(1, scratch.append("WebPool: ")->append(strerror(errno)));
            return;
        }
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.ptr = &wakeMarker;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wake, &ev) != 0) return;
        wakeFd.store(wake);
        // The workers take no signal (the signal thread does); made with
        // every signal blocked, they keep that mask.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        int workers = 0;
        for (int i = 0; i < WebPool::WORKERS; i++) {
            {
                std::lock_guard<std::mutex> guard(poolLock);
                workersLeft++;
            }
            Connections::threadBegins();
            Worker* worker = new Worker();
            int err = worker->start();
            if (err != 0) {
                log.log(1, scratch.append("WebPool: cannot create a worker thread, errno = ")->append(err));
                delete worker;
                Connections::threadEnds();
                std::lock_guard<std::mutex> guard(poolLock);
                workersLeft--;
                break;
            }
            workers++;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        running = workers > 0;
    });
    return running;
}

}  // namespace

bool WebPool::start() { return startPool(); }

bool WebPool::add(Socket* socket) {
    if (!startPool()) return false;
    Link* link = new Link(socket);
    Connections::track(socket->fd());
    hold(link, nowMs() + Connections::greetingDelayMs);
    return true;
}

void WebPool::shut() {
    shutting.store(true);
    {
        // Taken so that no worker is between its check and its wait.
        std::lock_guard<std::mutex> guard(poolLock);
    }
    queued.notify_all();
    standbyWake.notify_all();
    wakeLeader();
}

}  // namespace pyrelle
