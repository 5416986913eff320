// Upload throughput: the same bytes sent over a loopback TCP connection,
// once stored by a plain read/write loop into a file, once by
// Session::putFile into a session of the spool store (every piece through
// Store::write with its accounting). Each run is a process of its own, so
// the peak resident memory (VmHWM) is that of the receiving side alone; the
// sender is a child process.
//
// Usage: bench_upload <spool directory> [MiB] [rounds]
// The configuration (PyrelleConfig) must name the same spool directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "queues/ServiceWaiter.h"
#include "store/Session.h"
#include "store/Store.h"

using namespace pyrelle;

namespace {

const size_t SEND_PIECE = 1 << 20;

// The session's owner: never waits, never cancels.
class BenchWaiter : public ServiceWaiter {
public:
    DriveHolder holder() override { return DriveHolder(); }
    int32_t connectionNumber() override { return 1; }
    bool isOffline() override { return true; }
    bool waitForInput(int32_t) override { return false; }
    int32_t filterCancel(bool) override { return 0; }
    void hint(String* tmp) override { String::free(tmp); }
    void setDrive(int, bool) override {}
};

struct Result {
    double seconds;
    long vmHWMkB;
};

long vmHWM() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
    }
    fclose(f);
    return kb;
}

int listenLoopback(uint16_t& port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 1) != 0) {
        perror("bind/listen");
        exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(s, (struct sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
    return s;
}

// Child: connects and sends total bytes in large pieces, then closes.
pid_t startSender(uint16_t port, int64_t total) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) _exit(2);
    std::vector<char> piece(SEND_PIECE);
    for (size_t i = 0; i < piece.size(); i++) piece[i] = (char)(i * 7 + 3);
    int64_t left = total;
    while (left > 0) {
        size_t n = left < (int64_t)piece.size() ? (size_t)left : piece.size();
        size_t done = 0;
        while (done < n) {
            ssize_t w = write(s, piece.data() + done, n - done);
            if (w <= 0) _exit(3);
            done += (size_t)w;
        }
        left -= (int64_t)n;
    }
    close(s);
    _exit(0);
}

double plainReceive(int listener, const std::string& path) {
    int c = accept(listener, nullptr, nullptr);
    auto start = std::chrono::steady_clock::now();
    FILE* out = fopen(path.c_str(), "w");
    std::vector<char> buffer(SEND_PIECE);
    ssize_t n;
    while ((n = read(c, buffer.data(), buffer.size())) > 0) {
        if (fwrite(buffer.data(), 1, (size_t)n, out) != (size_t)n) {
            perror("write");
            exit(1);
        }
    }
    fclose(out);
    close(c);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double storeReceive(int listener, int64_t total) {
    store = new Store();
    BenchWaiter waiter;
    Session* session = store->createSession(waiter, "bench", "bench", true);
    int c = accept(listener, nullptr, nullptr);
    auto start = std::chrono::steady_clock::now();
    FILE* in = fdopen(c, "r");
    try {
        session->putFile("upload.bin", in, total, 0600, time(nullptr));
    } catch (Exception* e) {
        fprintf(stderr, "putFile: %s\n", e->message.cstr());
        exit(1);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fclose(in);
    delete session;
    store->removeSession("bench-bench");
    delete store;
    store = nullptr;
    return seconds;
}

// One run in a process of its own; the result comes back through a pipe.
Result runOnce(bool throughStore, const std::string& spool, int64_t total) {
    // The previous run's dirty pages are written back first, not during this one.
    sync();
    int fds[2];
    if (pipe(fds) != 0) exit(1);
    pid_t receiver = fork();
    if (receiver == 0) {
        close(fds[0]);
        uint16_t port;
        int listener = listenLoopback(port);
        pid_t sender = startSender(port, total);
        std::string path = spool + "/baseline.bin";
        Result r;
        r.seconds = throughStore ? storeReceive(listener, total) : plainReceive(listener, path);
        if (!throughStore) unlink(path.c_str());
        int status;
        waitpid(sender, &status, 0);
        r.vmHWMkB = vmHWM();
        if (write(fds[1], &r, sizeof r) != (ssize_t)sizeof r) _exit(1);
        _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4);
    }
    close(fds[1]);
    Result r = {0, -1};
    ssize_t got = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status;
    waitpid(receiver, &status, 0);
    if (got != (ssize_t)sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s run failed\n", throughStore ? "store" : "plain");
        exit(1);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <spool directory> [MiB] [rounds]\n", argv[0]);
        return 2;
    }
    // The configuration named by PyrelleConfig: spool and limits.
    config.startUp();
    std::string spool = argv[1];
    int64_t mib = argc > 2 ? atoll(argv[2]) : 1024;
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    int64_t total = mib << 20;
    double bestPlain = 1e30, bestStore = 1e30;
    long hwm = 0;
    for (int i = 0; i < rounds; i++) {
        // Alternating the order spreads the page cache's writeback evenly.
        Result p, s;
        if (i % 2 == 0) {
            p = runOnce(false, spool, total);
            s = runOnce(true, spool, total);
        } else {
            s = runOnce(true, spool, total);
            p = runOnce(false, spool, total);
        }
        printf("round %d: plain %.3f s, store %.3f s\n", i + 1, p.seconds, s.seconds);
        if (p.seconds < bestPlain) bestPlain = p.seconds;
        if (s.seconds < bestStore) bestStore = s.seconds;
        if (s.vmHWMkB > hwm) hwm = s.vmHWMkB;
    }
    double plainRate = (double)total / bestPlain / 1048576;
    double storeRate = (double)total / bestStore / 1048576;
    printf("plain loopback copy: %.1f MiB/s\n", plainRate);
    printf("putFile into spool:  %.1f MiB/s\n", storeRate);
    printf("ratio store/plain:   %.3f (goal >= 0.9)\n", storeRate / plainRate);
    printf("receiver peak resident memory (VmHWM): %ld kB\n", hwm);
    return 0;
}
