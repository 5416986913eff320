#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "base/Exception.h"
#include "base/ServerSocket.h"
#include "base/Shutdown.h"
#include "base/String.h"
#include "base/Thread.h"
#include "log/Log.h"
#include "daemon/ServiceNotify.h"
#include "daemon/Startup.h"
#include "status/ReceiptStore.h"

namespace pyrelle {

namespace {

// A fatal signal may arrive in a thread that holds the log's lock or is
// inside malloc: the handler only writes a fixed text with write(2), then
// the signal's default action (a core, the signal as exit status) follows.
template <size_t N>
void writeFixed(const char (&text)[N]) {
    int fd = log.descriptor();
    if (fd < 0) fd = 2;
    ssize_t ignored = write(fd, text, N - 1);
    (void)ignored;
}

void fatalSignal(int sig) {
    switch (sig) {
        case SIGABRT: writeFixed("sigAbrtHandler: preparing for termination\n"); break;
        case SIGBUS: writeFixed("sigBusHandler: preparing for termination\n"); break;
        case SIGSEGV: writeFixed("sigSegvHandler: preparing for termination\n"); break;
        default: break;
    }
    // The handler was reset to the default on entry (SA_RESETHAND) and the
    // signal is not blocked (SA_NODEFER): raising it again ends the process.
    raise(sig);
}

// A write to a peer that has gone then fails with EPIPE instead of ending
// the process. A handler rather than SIG_IGN, because an ignored SIGPIPE
// would be inherited by the recorders and decoders across exec.
void sigPipeHandler(int) {}

// The service manager hears of the reload and of its end; the status text
// counts the reloads, so that the unit's ExecReload can wait for the one it
// asked for.
void sigHupHandler(int port, int32_t reloads) {
    ServiceNotify::send("RELOADING=1");
    log.log(1, "sigHupHandler: reopening the log file");
    try {
        log.reopen();
    } catch (Exception* e) {
        // A missing logDir leaves the old file in use.
        delete e;
    }
    // The rotation that asked for the reopening may have dropped the oldest
    // index of the receipts: their files go with it.
    ReceiptStore::removeUnindexed();
    String done("READY=1\nSTATUS=Serving on port ");
    done.append((int32_t)port)->append("; reload ")->append(reloads)->append(" done");
    ServiceNotify::send(done.cstr());
}

// SIGHUP and SIGTERM take the log's lock. Run from an asynchronous handler
// they would deadlock whenever the signal interrupted a thread that holds
// it, so they are blocked in every thread and taken here with sigwait.
class SignalThread : public Thread {
public:
    SignalThread(const sigset_t& s, ServerSocket* l) : set(s), listening(l) {}
    void run() override {
        int32_t reloads = 0;
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGHUP) sigHupHandler(listening->getPort(), ++reloads);
            if (sig == SIGTERM) {
                log.log(1, "sigTermHandler: preparing for termination");
                Shutdown::request();
                // The accept loop returns and the main thread ends the
                // server; this thread's work is done.
                listening->shut();
                return;
            }
        }
    }

private:
    sigset_t set;
    ServerSocket* listening;
};

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void installSignalHandlers(ServerSocket* listening) {
    for (int sig : {SIGABRT, SIGBUS, SIGSEGV}) install(sig, fatalSignal, SA_RESETHAND | SA_NODEFER);
    // Stays installed after delivery; interrupted calls are restarted.
    install(SIGPIPE, sigPipeHandler, SA_RESTART);

    // Threads made from now on inherit the mask; child processes get an
    // empty one from the process runner.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    SignalThread* thread = new SignalThread(set, listening);
    int err = thread->start();
    if (err != 0) {
        delete thread;
        throw new Exception("installSignalHandlers: no signal thread, errno = %d", err);
    }
}

}  // namespace pyrelle
