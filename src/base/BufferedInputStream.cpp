#include "base/BufferedInputStream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pyrelle {

BufferedInputStream::BufferedInputStream(int fd, int32_t size)
    : fd(fd), buffer(nullptr), capacity(size > 0 ? size : 1), count(0), pos(0), markpos(-1),
      marklimit(0) {
    buffer = new char[capacity];
}

BufferedInputStream::~BufferedInputStream() { delete[] buffer; }

// Makes room for new bytes (keeping the marked ones when the mark is still
// valid) and reads once. False at end of input or on a read error.
bool BufferedInputStream::fill() {
    if (markpos < 0 || pos - markpos > marklimit) {
        count = 0;
        pos = 0;
        markpos = -1;
    } else if (markpos > 0) {
        memmove(buffer, buffer + markpos, count - markpos);
        count -= markpos;
        pos -= markpos;
        markpos = 0;
    }
    if (count == capacity) {
        // Cannot happen while capacity exceeds marklimit; drop the mark rather than stall.
        count = 0;
        pos = 0;
        markpos = -1;
    }
    ssize_t n;
    do {
        n = ::read(fd, buffer + count, capacity - count);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    count += (int32_t)n;
    return true;
}

int BufferedInputStream::read() {
    if (pos >= count && !fill()) return -1;
    return (unsigned char)buffer[pos++];
}

int32_t BufferedInputStream::read(char* b, int32_t len) {
    if (len <= 0) return 0;
    if (pos >= count) {
        if (markpos < 0 && len >= capacity) {
            // Large reads bypass the buffer when no mark needs the bytes.
            ssize_t n;
            do {
                n = ::read(fd, b, len);
            } while (n < 0 && errno == EINTR);
            return n > 0 ? (int32_t)n : -1;
        }
        if (!fill()) return -1;
    }
    int32_t n = count - pos < len ? count - pos : len;
    memcpy(b, buffer + pos, n);
    pos += n;
    return n;
}

void BufferedInputStream::mark(int32_t readLimit) {
    if (readLimit < 0) readLimit = 0;
    int64_t wanted = (int64_t)readLimit + 1024;
    if (capacity < wanted) {
        char* bigger = new char[wanted];
        memcpy(bigger, buffer, count);
        delete[] buffer;
        buffer = bigger;
        capacity = (int32_t)wanted;
    }
    markpos = pos;
    marklimit = readLimit;
}

void BufferedInputStream::reset() {
    if (markpos < 0) return;
    if (pos - markpos > marklimit) {
        markpos = -1;
        return;
    }
    pos = markpos;
}

bool BufferedInputStream::waitForInput(int32_t ms) {
    if (pos < count) return true;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    int rc = poll(&p, 1, ms < 0 ? 0 : ms);
    // A failed wait counts as input, so the caller goes on to read and
    // sees the error there.
    return rc != 0;
}

}  // namespace pyrelle
