// Pyresum: copies standard input to standard output unchanged and, at the
// end of the input, prints "<bytes> <sha256>" on standard error. Exit 0 when
// every byte was passed on, 1 when the output stopped taking them (the line
// is then not printed), 2 on a read error or arguments.
//
// With PYRESUM_BUILDER in its environment it stands in for the image builder
// of a recorder that runs the builder itself (growisofs): it runs that
// builder with its own arguments and descriptors (growisofs hands over the
// previous session as /dev/fd/N), passes the image through and, when the
// builder succeeded and every byte was taken, writes
// "<bytes> <sha256> <start block>" into the file PYRESUM_RESULT names,
// which its caller made beforehand. Its exit status is the builder's.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Sha256.h"

static bool writeAll(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= (size_t)n;
    }
    return true;
}

enum class Copied { ALL, READ_FAILED, WRITE_FAILED };

// The sum is made in a thread of its own, a few pieces behind the copy: the
// bytes then flow at the pace of the pipes, not of SHA-256 after every read.
class Summer {
public:
    static const size_t PIECE = 1 << 20;
    static const size_t PIECES = 4;

    explicit Summer(pyrelle::Sha256& sum) : sum(sum), pieces(PIECES, std::vector<unsigned char>(PIECE)) {
        thread = std::thread([this] { run(); });
    }
    ~Summer() { finish(); }

    // The next free piece to read into; waits while the sum is behind.
    unsigned char* next() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return filled - summed < PIECES; });
        return pieces[filled % PIECES].data();
    }
    // The piece from next() holds length bytes: to be summed.
    void add(size_t length) {
        std::lock_guard<std::mutex> guard(lock);
        lengths[filled % PIECES] = length;
        filled++;
        changed.notify_all();
    }
    // Waits until every added piece is summed.
    void finish() {
        {
            std::lock_guard<std::mutex> guard(lock);
            ended = true;
            changed.notify_all();
        }
        if (thread.joinable()) thread.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [this] { return summed < filled || ended; });
            if (summed == filled) return;
            size_t at = summed % PIECES;
            guard.unlock();
            sum.update(pieces[at].data(), lengths[at]);
            guard.lock();
            summed++;
            changed.notify_all();
        }
    }

    pyrelle::Sha256& sum;
    std::vector<std::vector<unsigned char>> pieces;
    size_t lengths[PIECES] = {};
    uint64_t filled = 0;  // pieces added
    uint64_t summed = 0;  // pieces summed
    bool ended = false;
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread;
};

// Standard output gets every byte of in; the sum and length count them.
static Copied copyThrough(int in, pyrelle::Sha256& sum, uint64_t& total) {
    Summer summer(sum);
    // The caller reports errno of the failed call, not of the thread's end.
    auto failed = [&summer](Copied how) {
        int saved = errno;
        summer.finish();
        errno = saved;
        return how;
    };
    // An image of many small files comes in reads of a few KiB: they are
    // gathered into one piece, so that the summing thread is woken once per
    // piece, not for every read (which cost more than the copy).
    const size_t MIN_READ = 64 << 10;
    unsigned char* piece = nullptr;
    size_t used = 0;
    for (;;) {
        if (piece == nullptr) {
            piece = summer.next();
            used = 0;
        }
        ssize_t n = read(in, piece + used, Summer::PIECE - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(Copied::READ_FAILED);
        if (n == 0) {
            if (used > 0) summer.add(used);
            summer.finish();
            return close(1) == 0 ? Copied::ALL : Copied::WRITE_FAILED;
        }
        if (!writeAll(1, piece + used, (size_t)n)) return failed(Copied::WRITE_FAILED);
        used += (size_t)n;
        total += (uint64_t)n;
        if (Summer::PIECE - used < MIN_READ) {
            summer.add(used);
            piece = nullptr;
        }
    }
}

static int filter() {
    // A recorder that ends early is an error to report, not a signal to die of.
    signal(SIGPIPE, SIG_IGN);
    pyrelle::Sha256 sum;
    uint64_t total = 0;
    switch (copyThrough(0, sum, total)) {
        case Copied::READ_FAILED:
            fprintf(stderr, "Pyresum: read: %s\n", strerror(errno));
            return 2;
        case Copied::WRITE_FAILED:
            fprintf(stderr, "Pyresum: write: %s\n", strerror(errno));
            return 1;
        case Copied::ALL:
            break;
    }
    fprintf(stderr, "%" PRIu64 " %s\n", total, sum.hex().c_str());
    return 0;
}

// Runs that make no image on standard output: the builder's version, the
// size alone, its help, an image into a file.
static bool makesNoImage(int argc, char** argv) {
    static const char* const words[] = {"-version", "--version", "-print-size", "--print-size", "-help", "--help",
                                        "-o", "-output"};
    for (int i = 1; i < argc; i++) {
        for (const char* w : words) {
            if (strcmp(argv[i], w) == 0) return true;
        }
    }
    return false;
}

// Where the image starts on the disc: the second number of "-C last,next"
// for an added session, else the disc's start.
static unsigned long startBlock(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "-C") != 0) continue;
        const char* comma = strchr(argv[i + 1], ',');
        if (comma == nullptr) return 0;
        char* end = nullptr;
        unsigned long block = strtoul(comma + 1, &end, 10);
        return end != comma + 1 && *end == '\0' ? block : 0;
    }
    return 0;
}

[[noreturn]] static void runBuilder(const char* builder, int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    args[0] = const_cast<char*>(builder);
    args.push_back(nullptr);
    // The builder is the real one: it must not take itself for this wrapper.
    unsetenv("PYRESUM_BUILDER");
    unsetenv("PYRESUM_RESULT");
    execvp(builder, args.data());
    fprintf(stderr, ":-( unable to execute %s: %s\n", builder, strerror(errno));
    _exit(127);
}

// The result file was made by the caller in a directory of its own: it is
// opened without creating or following anything, and must be a plain file.
static int openResult(const char* path) {
    if (path == nullptr || *path == '\0') return -1;
    int fd = open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) fprintf(stderr, "Pyresum: %s: %s\n", path, errno == EINVAL ? "not a plain file" : strerror(errno));
    return fd;
}

static int wrapBuilder(const char* builder, int argc, char** argv) {
    if (makesNoImage(argc, argv)) runBuilder(builder, argc, argv);
    int result = openResult(getenv("PYRESUM_RESULT"));
    // Without a place for the sum the image is still made, unsummed.
    if (result < 0) runBuilder(builder, argc, argv);
    int image[2];
    if (pipe2(image, O_CLOEXEC) != 0) {
        close(result);
        runBuilder(builder, argc, argv);
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(image[0]);
        close(image[1]);
        close(result);
        runBuilder(builder, argc, argv);
    }
    if (pid == 0) {
        // dup2 leaves the copy open across exec; every other inherited
        // descriptor stays as the recorder passed it.
        if (dup2(image[1], 1) < 0) _exit(127);
        runBuilder(builder, argc, argv);
    }
    close(image[1]);
    // Large pieces between the builder and growisofs, as the server gives a
    // CD's recorder (beyond the system's pipe-max-size the default stays).
    fcntl(image[0], F_SETPIPE_SZ, 1 << 20);
    fcntl(1, F_SETPIPE_SZ, 1 << 20);
    signal(SIGPIPE, SIG_IGN);
    pyrelle::Sha256 sum;
    uint64_t total = 0;
    Copied copied = copyThrough(image[0], sum, total);
    int saved = errno;
    close(image[0]);
    // A recorder that stopped reading has given up: the builder is not left
    // blocked on a pipe nobody reads.
    if (copied != Copied::ALL) kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (copied == Copied::ALL && code == 0) {
        char line[128];
        int n = snprintf(line, sizeof line, "%" PRIu64 " %s %lu\n", total, sum.hex().c_str(), startBlock(argc, argv));
        if (!writeAll(result, (const unsigned char*)line, (size_t)n) || close(result) != 0)
            fprintf(stderr, "Pyresum: %s: %s\n", getenv("PYRESUM_RESULT"), strerror(errno));
        return 0;
    }
    close(result);
    if (copied != Copied::ALL) {
        fprintf(stderr, "Pyresum: %s: %s\n", copied == Copied::READ_FAILED ? "read" : "write", strerror(saved));
        return code != 0 ? code : 1;
    }
    return code;
}

int main(int argc, char** argv) {
    const char* builder = getenv("PYRESUM_BUILDER");
    if (builder != nullptr && *builder != '\0') return wrapBuilder(builder, argc, argv);
    if (argc != 1) {
        fprintf(stderr, "usage: Pyresum < image > recorder\n");
        return 2;
    }
    return filter();
}
