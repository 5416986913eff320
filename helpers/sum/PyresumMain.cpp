// Pyresum: copies standard input to standard output unchanged and, at the
// end of the input, prints "<bytes> <sha256>" on standard error. Exit 0 when
// every byte was passed on, 1 when the output stopped taking them (the line
// is then not printed), 2 on a read error or arguments.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Sha256.h"

static bool writeAll(const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(1, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= (size_t)n;
    }
    return true;
}

int main(int argc, char**) {
    if (argc != 1) {
        fprintf(stderr, "usage: Pyresum < image > recorder\n");
        return 2;
    }
    // A recorder that ends early is an error to report, not a signal to die of.
    signal(SIGPIPE, SIG_IGN);
    pyrelle::Sha256 sum;
    std::vector<unsigned char> buffer(1 << 20);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(0, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fprintf(stderr, "Pyresum: read: %s\n", strerror(errno));
            return 2;
        }
        if (n == 0) break;
        sum.update(buffer.data(), (size_t)n);
        if (!writeAll(buffer.data(), (size_t)n)) {
            fprintf(stderr, "Pyresum: write: %s\n", strerror(errno));
            return 1;
        }
        total += (uint64_t)n;
    }
    if (close(1) != 0) {
        fprintf(stderr, "Pyresum: write: %s\n", strerror(errno));
        return 1;
    }
    fprintf(stderr, "%" PRIu64 " %s\n", total, sum.hex().c_str());
    return 0;
}
