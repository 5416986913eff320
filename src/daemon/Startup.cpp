#include "daemon/Startup.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/Exception.h"
#include "base/FileUtils.h"
#include "base/ProjectVersion.h"
#include "base/ServerSocket.h"
#include "base/Shutdown.h"
#include "base/Version.h"
#include "base/TLSContext.h"
#include "base/TLSRelay.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "devices/ToolChecks.h"
#include "log/Log.h"
#include "queues/WriterQueues.h"
#include "daemon/Connections.h"
#include "daemon/WebPool.h"
#include "daemon/Pyrelle.h"
#include "daemon/ServerObjects.h"
#include "daemon/ServiceNotify.h"
#include "daemon/TLSListener.h"
#include "status/SessionHistory.h"
#include "status/Status.h"
#include "status/StatusServer.h"
#include "store/Store.h"
#include "tools/Process.h"

namespace pyrelle {

pid_t mainPid = 0;

ReloadChecks& reloadChecks() {
    static ToolChecks checks(config, deviceTable);
    return checks;
}

namespace {

// How long connection threads are given to leave once their sockets are
// shut at the end of the server.
const int shutdownMillis = 5000;

// Kept for the life of the process, as its descriptor is: the signal thread
// shuts it.
ServerSocket* listening = nullptr;
// Likewise the TLS port and its context, which the relays use to the end.
ServerSocket* tlsListening = nullptr;
TLSContext* tlsContext = nullptr;

}  // namespace

// The usage text: on standard output when asked for with --help, on
// standard error after an argument the server does not know.
static void usage(FILE* out, const char* argv0) {
    fprintf(out, "%s %s\n", "Pyrelle", kVersion);
    fprintf(out, "A network CD/DVD writing server.\n");
    fprintf(out, "Usage: %s [options]\n", argv0);
    fprintf(out, "\t--fg\t\tdo not go to the background\n");
    fprintf(out, "\t--stdout\twrite the log to stdout\n");
    fprintf(out, "\n");
    fflush(out);
}

// The TLS port and its context when tlsPortNo is set (root's file): bound
// and the key read before the server gives up root. A wrong certificate or
// key ends the start, as a port that cannot be bound does.
static TLSListener* startTLS() {
    int32_t tlsPort = config.getTlsPortNo();
    if (tlsPort <= 0) return nullptr;
    tlsContext = new TLSContext(config.getTlsCertificateFile().cstr(), config.getTlsKeyFile().cstr());
    tlsListening = new ServerSocket(tlsPort);
    return new TLSListener(tlsListening, tlsContext);
}

// Written as root: a new file renamed into place, so that a link or another
// file at the path is replaced, never written through.
static void writePidFile() {
    const char* path = getenv("pidFile");
    if (path == nullptr) path = "/var/run/Pyrelle.pid";
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
    (void)writeFileAtomically(path, text, n, 0644, -1, -1, false);
}

// Gives up root: supplementary groups too, or the server would keep root's
// groups after taking the configured gid and uid.
static void dropPrivileges() {
    gid_t gid = config.getGid();
    uid_t uid = config.getUid();
    if (geteuid() == 0) {
        if (setgroups(1, &gid) != 0) {
            // Checked below by the identity check of the reload.
        }
    }
    if (setgid(gid) != 0) {
        // The identity check of the reload reports it.
    }
    if (setuid(uid) != 0) {
        // Likewise.
    }
}

void startConnection(Socket* socket) {
    static std::atomic<int32_t> accepted{1};
    int32_t number = accepted++;
    log.logf4("Connection %d accepted", number);
    if (WebPool::add(socket)) return;
    Pyrelle* thread = new Pyrelle(socket);
    int err = thread->start();
    if (err != 0) {
        log.log(1, scratch.append("Connection ")->append(number)
                       ->append(": cannot create thread, errno = ")->append(err));
        // Shut both ways first so the close does not wait for the peer.
        shutdown(socket->fd(), SHUT_RDWR);
        delete thread;
    }
}

// Returns 0 when the server was asked to end, 1 when the listening socket
// itself failed.
static int acceptLoop(ServerSocket& server) {
    int watchdog = ServiceNotify::watchdogMillis();
    for (;;) {
        log.logf4("waiting for request...");
        // Under a service manager's watchdog the loop itself proves that it
        // lives: it wakes at the watchdog's pace while no one connects.
        for (bool waiting = watchdog > 0; waiting;) {
            ServiceNotify::send("WATCHDOG=1");
            struct pollfd p = {server.getFd(), POLLIN, 0};
            int n = poll(&p, 1, watchdog);
            waiting = n == 0 || (n < 0 && errno == EINTR);
        }
        Socket* socket = nullptr;
        try {
            socket = server.accept();
        } catch (Exception* e) {
            bool asked = Shutdown::requested();
            if (!asked) log.log(1, scratch.append("Exception: ")->append(e->message));
            delete e;
            return asked ? 0 : 1;
        }
        if (Shutdown::requested()) {
            shutdown(socket->fd(), SHUT_RDWR);
            delete socket;
            return 0;
        }
        startConnection(socket);
    }
}

// The end of the server: every connection's socket is shut, so that blocked
// reads return and the threads unwind (sessions closed, drives released);
// they get a bounded time. Threads still running then would use the
// process-wide objects while static destruction ran, so the process then
// ends without it.
static int finish(int status) {
    ServiceNotify::send("STOPPING=1");
    Shutdown::request();
    TLSListener::shut();
    Connections::shutAll();
    WebPool::shut();
    StatusServer::shut();
    // Burns in progress end now: their recorders stop, the burn records
    // "terminated" and gives its drive back as its thread unwinds.
    Process::terminateAll();
    // A relay ends once its connection's socket is shut; OpenSSL must not
    // be torn down under one.
    if (!Connections::waitForThreads(shutdownMillis) || !StatusServer::waitForEnd(1000) ||
        !TLSRelay::waitForAll(1000)) {
        log.log(1, scratch.append("Pyrelle: ")->append(Connections::threadCount())
                       ->append(" connection threads still running, ending without clean-up"));
        log.close();
        fflush(nullptr);
        _exit(status);
    }
    return status;
}

int serverMain(int argc, char** argv) {
    bool foreground = false;
    bool toStdout = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--fg") == 0) {
            foreground = true;
        } else if (strcmp(argv[i], "--stdout") == 0) {
            toStdout = true;
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("%s %s\n", "Pyrelle", kVersion);
            return 0;
        } else if (strcmp(argv[i], "--help") == 0) {
            usage(stdout, argv[0]);
            return 0;
        } else {
            // Before anything is read or written; 2 is the convention for a
            // wrong command line.
            usage(stderr, argv[0]);
            return 2;
        }
    }

    // The first read of the configuration files (they are created when
    // missing), as the object's construction did before main.
    config.startUp();

    if (!foreground) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid > 0) _exit(0);
        // fork failed: stay in the foreground.
    }
    mainPid = getpid();
    ServiceNotify::init();
    writePidFile();

    // Destroyed after the connection threads have left: accounts, store and
    // writer queues, in the reverse order of their making.
    ServerObjects objects;
    bool logOpen = false;
    try {
        String leftAlone = config.chownLogFiles();
        int32_t port = config.getActiveInt("portNo") & 0xffff;
        // Before the port listens: a client that finds the port open finds
        // the server's threads there too. They wait until the first
        // connection is accepted, after the start-up.
        WebPool::start();
        listening = new ServerSocket(port);
        // As root: the key file may be readable by root alone.
        TLSListener* tls = startTLS();

        dropPrivileges();
        umask(077);
        unsetenv("HOME");

        log.open(toStdout);
        logOpen = true;
        time_t now = time(nullptr);
        char when[64];
        ctime_r(&now, when);
        log.log(1, scratch.append("*** Pyrelle ")->append(kVersion)->append(", ")->append(when));
        log.log(1, scratch.append("uid = ")->append((int32_t)getuid())
                       ->append(", euid = ")->append((int32_t)geteuid())
                       ->append(", gid = ")->append((int32_t)getgid())
                       ->append(", egid = ")->append((int32_t)getegid()));
        if (leftAlone.length() > 0) log.log(1, scratch.append(leftAlone));

        // No connection is open yet: the reload and the making of the
        // objects happen at once.
        requestReload();
        installServerLinks();
        historyView = sessionHistoryView;
        sessionHistory.readSessionsLog();

        installSignalHandlers(listening);
        // After the handlers: a thread inherits the blocked signals, and one
        // made before would take SIGTERM with its default action.
        startStatus();
        if (tls != nullptr) {
            log.log(1, scratch.append("TLS on port ")->append(config.getTlsPortNo()));
            if (tls->start() != 0) {
                delete tls;
                throw new Exception("no TLS thread");
            }
        }
        // Bound, the configuration read and checked, the web side up.
        String ready("READY=1\nSTATUS=Serving on port ");
        ready.append(port);
        ServiceNotify::send(ready.cstr());
    } catch (Exception* e) {
        // The administrator must learn why the server did not start; before
        // the log is open, standard error is all there is.
        log.log(1, scratch.append("Exception: ")->append(e->message));
        if (!logOpen) fprintf(stderr, "Exception: %s\n", e->message.cstr());
        delete e;
        return 1;
    }
    return finish(acceptLoop(*listening));
}

}  // namespace pyrelle
