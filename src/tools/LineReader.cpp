#include "tools/LineReader.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "base/Exception.h"

namespace pyrelle {

LineReader::LineReader(int fd)
    : pending(0), buffered(0), endOfInput(false), scanPosition(0), fd(fd) {
    lineBuffer[0] = 0;
}

int LineReader::findTerminator() const {
    for (int i = scanPosition; i < buffered; i++) {
        if (isTerminator(inBuffer[i])) return i;
    }
    return -1;
}

bool LineReader::hasLine() const {
    if (buffered == BUFFER_SIZE) return true;
    if (endOfInput) return buffered > 0;
    return findTerminator() >= 0;
}

// Waits until fd is readable; throws "timeout" after `seconds` (> 0) without
// data. poll rather than select: the server's descriptors may lie above
// FD_SETSIZE. The deadline survives interruptions by signals.
void LineReader::waitReadable(int seconds) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long deadline = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000 +
                         (long long)seconds * 1000;
    for (;;) {
        int wait = -1;
        if (seconds > 0) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = deadline - ((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
            if (left <= 0) throw new Exception("timeout");
            wait = (int)left;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n > 0) return;
        if (n == 0) throw new Exception("timeout");
        if (errno != EINTR) return;  // let the read report the problem
    }
}

void LineReader::fill(int seconds) {
    if (seconds > 0) waitReadable(seconds);
    for (;;) {
        ssize_t n = read(fd, inBuffer + buffered, BUFFER_SIZE - buffered);
        if (n > 0) {
            buffered += (int)n;
            return;
        }
        if (n == 0) {
            endOfInput = true;
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The descriptor was made non-blocking (readOut): wait for data.
            waitReadable(seconds);
            continue;
        }
        // Any other error would repeat for ever; the buffer stays as it was
        // and the output counts as ended.
        endOfInput = true;
        return;
    }
}

void LineReader::consume(int n) {
    buffered -= n;
    if (buffered > 0) memmove(inBuffer, inBuffer + n, buffered);
    scanPosition = 0;
}

const char* LineReader::readLine(int seconds) {
    int at;
    for (;;) {
        at = findTerminator();
        if (at >= 0) break;
        scanPosition = buffered;
        if (buffered == BUFFER_SIZE || endOfInput) break;
        fill(seconds);
    }
    if (at < 0 && buffered == 0) {
        scanPosition = 0;
        return nullptr;
    }

    int textLength = at >= 0 ? at : buffered;
    int room = BUFFER_SIZE - pending;
    int copied = textLength < room ? textLength : room;
    memcpy(lineBuffer + pending, inBuffer, copied);
    lineBuffer[pending + copied] = 0;

    int used = textLength;
    if (at < 0 || inBuffer[at] != '\b') {
        pending = 0;
        if (at >= 0) {
            used++;
            if (used < buffered && inBuffer[used] == '\n') used++;
        }
    } else {
        pending += copied;
        while (used < buffered && inBuffer[used] == '\b') {
            if (pending > 0) pending--;
            used++;
        }
    }
    consume(used);
    return lineBuffer;
}

}  // namespace pyrelle
