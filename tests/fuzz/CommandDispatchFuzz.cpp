// The command loop of one connection: the fuzz input is what a client
// sends, written to one end of a socket pair; a real ServerPro on the other
// end reads and runs it until the client's end closes. The configuration
// points every directory into the fuzz work directory, lets anonymous
// clients work, and leaves out what would start programs (welcome mail,
// audio decoders); wrong passwords answer without their pause.
#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "accounts/Accounts.h"
#include "accounts/PasswordHash.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/ServerPro.h"
#include "store/Store.h"

using namespace pyrelle;

namespace {

void writeFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "we");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
    fclose(f);
}

std::string accountLine;
std::string accountsFile;

void setUp() {
    log.setLevel(0);
    Server::wrongPasswordPause = 0;
    signal(SIGPIPE, SIG_IGN);  // the server may answer a client that stopped reading
    // In memory where it can be: sessions and usage records are synced to
    // disk file by file, which would make every run slow.
    static std::string work = [] {
        std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/pyrelle-fuzz-XXXXXX"
                                                             : config.getConfigDir().cstr() + std::string("dispatch-XXXXXX");
        if (mkdtemp(&pattern[0]) == nullptr) abort();
        return pattern;
    }();
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    });
    for (const char* sub : {"/log", "/spool", "/home", "/export"}) mkdir((work + sub).c_str(), 0700);
    writeFile(work + "/export/file.txt", "exported\n");
    std::string settings = "logDir=" + work + "/log\nspoolDir=" + work + "/spool\nhomeDir=" + work +
                           "/home\nexportDir=" + work +
                           "/export\n"
                           "simulation=on\nanonymousUse=on\nmanagedAccounts=on\naudioCDSupport=off\n"
                           "MP3decoding=off\noggDecoding=off\nremoveSessions=on\nmaxMBytesPerSession=1\n";
    std::string path = work + "/config";
    writeFile(path, settings);
    config.readFile(path.c_str(), true);
    config.copyFileToActive();
    config.refreshCaches();
    // One account, "fuzz" with the password "secret", for the seeds that log
    // in; its hash takes the fewest rounds SHA-512 crypt allows, so that
    // logins stay quick.
    struct crypt_data state = {};
    const char* hash = crypt_r("secret", "$6$rounds=1000$fuzzsalt$", &state);
    if (hash == nullptr || !passwordMatches("secret", hash)) abort();
    accountLine = std::string("fuzz:") + hash + ":fuzz@example.org\n";
    // The accounts file lives beside the configuration; a link to the work
    // directory keeps its rewrites (changePassword, upgrades) in memory too.
    accountsFile = work + "/accounts";
    unlink(config.getAccountsPath().cstr());
    if (symlink(accountsFile.c_str(), config.getAccountsPath().cstr()) != 0) abort();
    accounts = new Accounts();
    store = new Store();
}

}  // namespace

// The client end of one run: sends the input, closes its sending side and
// reads every reply until the server closes, so neither end ever waits on a
// full socket. One thread serves all runs (a thread per run would cost more
// than most runs).
class Client {
public:
    Client() : worker([this] { serve(); }) { worker.detach(); }

    void start(int fd, const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> guard(lock);
        job = Job{fd, data, size};
        busy = true;
        changed.notify_all();
    }
    void finish() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return !busy; });
    }

private:
    struct Job {
        int fd;
        const uint8_t* data;
        size_t size;
    };

    void serve() {
        for (;;) {
            Job j;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [this] { return busy && job.fd >= 0; });
                j = job;
                job.fd = -1;
            }
            run(j);
            std::lock_guard<std::mutex> guard(lock);
            busy = false;
            changed.notify_all();
        }
    }
    static void run(const Job& j) {
        size_t done = 0;
        if (j.size == 0) shutdown(j.fd, SHUT_WR);
        char replies[4096];
        for (;;) {
            struct pollfd p = {j.fd, (short)(POLLIN | (done < j.size ? POLLOUT : 0)), 0};
            if (poll(&p, 1, -1) < 0) continue;
            if (p.revents & POLLOUT) {
                ssize_t n = ::write(j.fd, j.data + done, j.size - done);
                if (n > 0) done += (size_t)n;
                if (n < 0 && errno != EAGAIN) done = j.size;
                if (done == j.size) shutdown(j.fd, SHUT_WR);
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::read(j.fd, replies, sizeof replies);
                if (n == 0 || (n < 0 && errno != EAGAIN)) return;
            }
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    Job job{-1, nullptr, 0};
    bool busy = false;
    std::thread worker;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        try {
            setUp();
        } catch (Exception* e) {
            fprintf(stderr, "set-up: %s\n", e->message.cstr());
            abort();
        }
        return true;
    }();
    (void)ready;
    static Client* client = new Client();
    // Every run starts from the same account, whatever the last one changed.
    writeFile(accountsFile, accountLine);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ServerPro* server = new ServerPro(fds[1]);
    client->start(fds[0], data, size);
    while (!server->quit) server->readCommand();
    if (server->openCommands < 0) abort();
    delete server;  // closes its end: the client reads to the end and stops
    client->finish();
    close(fds[0]);
    return 0;
}
