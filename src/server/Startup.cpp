#include "server/Startup.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "accounts/Accounts.h"
#include "base/Exception.h"
#include "base/FileUtils.h"
#include "base/ServerSocket.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "devices/ToolChecks.h"
#include "log/Log.h"
#include "queues/WriterQueues.h"
#include "server/Connections.h"
#include "server/Pyrelle.h"
#include "status/SessionHistory.h"
#include "status/Status.h"
#include "store/Store.h"
#include "web/ServerLinks.h"

namespace pyrelle {

const char* const kVersion = "2.6.3";
pid_t mainPid = 0;

ReloadChecks& reloadChecks() {
    static ToolChecks checks(config, deviceTable);
    return checks;
}

// What a server killed while rewriting its files left beside them.
static void removeInterruptedRewrites() {
    const String* paths[] = {&config.getConfigPath(),   &config.getRootConfigPath(), &config.getAccountsPath(),
                             &config.getPasswordPath(), &config.getGreetingPath(),   &config.getWaitForCDPath()};
    for (const String* path : paths) removeRewriteTemporaries(path->cstr());
}

void applyConfiguration() {
    if (config.getProblemLevel() > 99) return;
    WriterQueues::rebuild();
    // No native connection is open during a reload, so no session refers
    // to the old store.
    delete store;
    store = nullptr;
    removeInterruptedRewrites();
    try {
        store = new Store();
    } catch (Exception* e) {
        log.log(1, e->message.cstr());
        delete e;
    }
    delete accounts;
    accounts = new Accounts();
}

static void usage(const char* argv0) {
    printf("%s %s\n", "Pyrelle", kVersion);
    printf("A network CD/DVD writing server.\n");
    printf("Usage: %s [options]\n", argv0);
    printf("\t--fg\t\tdo not go to the background\n");
    printf("\t--stdout\twrite the log to stdout\n");
    printf("\n");
    fflush(stdout);
}

static void writePidFile() {
    const char* path = getenv("pidFile");
    if (path == nullptr) path = "/var/run/Pyrelle.pid";
    FILE* f = fopen(path, "we");
    if (f == nullptr) return;
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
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

static void acceptLoop(ServerSocket& server) {
    int32_t accepted = 1;
    for (;;) {
        log.logf4("waiting for request...");
        Socket* socket = server.accept();
        log.logf4("Connection %d accepted", accepted);
        Pyrelle* thread = new Pyrelle(socket);
        int err = thread->start();
        if (err != 0) {
            log.log(1, scratch.append("Connection ")->append(accepted)
                           ->append(": cannot create thread, errno = ")->append(err));
            // Shut both ways first so the close does not wait for the peer.
            shutdown(socket->fd(), SHUT_RDWR);
            delete thread;
        }
        accepted++;
    }
}

int serverMain(int argc, char** argv) {
    bool foreground = false;
    bool toStdout = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--fg") == 0) {
            foreground = true;
        } else if (strcmp(argv[i], "--stdout") == 0) {
            toStdout = true;
        } else {
            usage(argv[0]);
            exit(0);
        }
    }

    if (!foreground) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid > 0) _exit(0);
        // fork failed: stay in the foreground.
    }
    mainPid = getpid();
    writePidFile();

    bool logOpen = false;
    try {
        config.chownLogFiles();
        int32_t port = config.getActiveInt("portNo") & 0xffff;
        ServerSocket server(port);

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

        config.reload(reloadChecks());
        applyConfiguration();
        ServerLinks::install(serveNative, requestReload, Connections::openCount);
        historyView = sessionHistoryView;
        sessionHistory.readSessionsLog();
        startStatus();

        installSignalHandlers();
        acceptLoop(server);
    } catch (Exception* e) {
        // The administrator must learn why the server did not start (or
        // stopped); before the log is open, standard error is all there is.
        log.log(1, scratch.append("Exception: ")->append(e->message));
        if (!logOpen) fprintf(stderr, "Exception: %s\n", e->message.cstr());
        delete e;
        abort();
    }
    return 0;
}

}  // namespace pyrelle
