#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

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

static void sigHupHandler(int) {
    log.log(1, "sigHupHandler: reopening the log file");
    try {
        log.reopen();
    } catch (...) {
        // A missing logDir leaves the old file in use.
    }
}

static void sigPipeHandler(int) {
    log.log(4, "sigPipeHandler: broken pipe");
}

static void sigSegvHandler(int) {
    log.log(1, "sigSegvHandler: preparing for termination");
    endThread();
}

static void sigTermHandler(int) {
    if (getpid() != mainPid) {
        log.log(1, "sigTermHandler: not main thread");
        endThread();
    }
    log.log(1, "sigTermHandler: preparing for termination");
    exit(0);
}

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
    install(SIGHUP, sigHupHandler);
    install(SIGPIPE, sigPipeHandler);
    install(SIGSEGV, sigSegvHandler);
    install(SIGTERM, sigTermHandler);
}

}  // namespace pyrelle
