/*
 * Sends bytes to a private duplicate of a descriptor. The print methods all end in write(), which
 * loops over partial writes and polls only after the peer's buffer was found full. A timeout
 * throws, while other write errors just end the call, so a normal return does not prove that
 * everything was sent.
 */
#include "base/PrintWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/BaseLog.h"
#include "base/Exception.h"

namespace pyrelle {

int PrintWriter::timeoutSeconds = 60;

PrintWriter::PrintWriter(int from) : fd(-1) {
    // The duplicate is closed on exec, so programs started by this process do not inherit it and
    // hold the connection open.
    fd = fcntl(from, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        int e = errno;
        throw new Exception("PrintWriter::PrintWriter: dup %d %s", e, strerror(e));
    }
}

PrintWriter::PrintWriter(PrintWriter* tmp) : fd(-1) {
    if (tmp != nullptr) {
        fd = tmp->fd;
        // Cleared before the delete, or the destructor would close the descriptor just taken over.
        tmp->fd = -1;
        delete tmp;
    }
}

PrintWriter::~PrintWriter() {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

namespace {

// One write that never blocks on a socket, so a peer that stops reading runs
// into the timeout of the wait instead of stalling the thread in write().
ssize_t writeSome(int fd, const char* bytes, size_t n) {
    ssize_t w = send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Pipes and files are not sockets and refuse send(), so they get a plain write, which may
    // block.
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, bytes, n);
    return w;
}

}  // namespace

void PrintWriter::write(const char* bytes, int64_t offset, int64_t length) {
    const char* p = bytes + offset;
    // Written at once while the peer keeps up; waited for only when it does not.
    bool wait = false;
    while (length > 0) {
        if (wait) {
            struct pollfd pfd;
            pfd.fd = fd;
            pfd.events = POLLOUT;
            pfd.revents = 0;
            int rc;
            do {
                // The time starts afresh with each wait, so it limits how long the peer accepts
                // nothing, not the whole transfer.
                rc = poll(&pfd, 1, timeoutSeconds * 1000);
            } while (rc < 0 && errno == EINTR);
            if (rc < 0) {
                int e = errno;
                // The write is tried again even so, and its own result decides what happens.
                BaseLog::trace("PrintWriter::write", "select: errno = %d <%s>", e, strerror(e));
            } else if (rc == 0) {
                throw new Exception("timeout");
            }
        }
        ssize_t n;
        do {
            n = writeSome(fd, p, (size_t)length);
        } while (n < 0 && errno == EINTR);
        wait = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (wait) continue;
        if (n < 0) {
            int e = errno;
            BaseLog::trace("PrintWriter::write", "write: errno = %d <%s>", e, strerror(e));
            return;
        }
        if (n == 0) return;
        p += n;
        length -= n;
    }
}

void PrintWriter::print(const char* s) {
    if (s == nullptr) return;
    write(s, 0, (int64_t)strlen(s));
}

void PrintWriter::print(const String& s) {
    if (s.length() == 0) return;
    write(s.cstr(), 0, s.length());
}

void PrintWriter::print(const StringBuffer& sb) {
    if (sb.count == 0) return;
    std::vector<char> bytes((size_t)sb.count + 1);
    sb.copyBytes(bytes.data());
    write(bytes.data(), 0, sb.count);
}

}  // namespace pyrelle
