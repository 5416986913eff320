#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "base/Thread.h"
#include "log/Log.h"
#include "server/Startup.h"

namespace pyrelle {

// Ends only the calling thread, at once: no destructors, no stdio flushing.
[[noreturn]] static void endThread() {
    for (;;) syscall(SYS_exit, 0);
}

static void sigAbrtHandler(int) {
    log.log(1, "sigAbrtHandler: preparing for termination");
    endThread();
}

static void sigBusHandler(int) {
    log.log(1, "sigBusHandler: preparing for termination");
    endThread();
}

static void sigPipeHandler(int) {
    log.log(4, "sigPipeHandler: broken pipe");
}

static void sigSegvHandler(int) {
    log.log(1, "sigSegvHandler: preparing for termination");
    endThread();
}

static void sigHupHandler() {
    log.log(1, "sigHupHandler: reopening the log file");
    try {
        log.reopen();
    } catch (...) {
        // A missing logDir leaves the old file in use.
    }
}

static void sigTermHandler() {
    if (getpid() != mainPid) {
        log.log(1, "sigTermHandler: not main thread");
        endThread();
    }
    log.log(1, "sigTermHandler: preparing for termination");
    exit(0);
}

// SIGHUP and SIGTERM take the log lock and reopen or end the process. Run
// from an asynchronous handler they deadlock whenever the signal interrupts
// a thread that holds the log lock (the accept loop logs between accepts),
// so they are blocked in every thread and taken here with sigwait.
class SignalThread : public Thread {
public:
    explicit SignalThread(const sigset_t& s) : set(s) {}
    void run() override {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGHUP) sigHupHandler();
            if (sig == SIGTERM) sigTermHandler();
        }
    }

private:
    sigset_t set;
};

static void install(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Stays installed after delivery; interrupted calls are restarted.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void installSignalHandlers() {
    install(SIGABRT, sigAbrtHandler);
    install(SIGBUS, sigBusHandler);
    install(SIGPIPE, sigPipeHandler);
    install(SIGSEGV, sigSegvHandler);

    // Threads made from now on inherit the mask; child processes get an
    // empty one from the process runner.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    SignalThread* thread = new SignalThread(set);
    int err = thread->start();
    if (err != 0) {
        // Without the thread, fall back to plain handlers.
        delete thread;
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        install(SIGHUP, [](int) { sigHupHandler(); });
        install(SIGTERM, [](int) { sigTermHandler(); });
        log.log(1, scratch.append("installSignalHandlers: no signal thread, errno = ")->append(err));
    }
}

}  // namespace pyrelle
