#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace pyrelle {

// Creates every parent directory of path (mode 0700), not the last
// component; failures are ignored.
void makeParentDirs(const char* path);

// Writes len bytes of data to fd, going on after short writes and EINTR.
// Returns how many were written: len, or fewer when write failed (errno
// tells; EIO when it wrote nothing without an error).
size_t writeAll(int fd, const char* data, size_t len);

// Reads and discards up to n bytes of in, stopping early at end of file.
void skipBytes(FILE* in, int64_t n);

// The next bytes of in, lent without a copy and counted as read: up to want
// of those in its buffer; when it holds none, one read of the descriptor
// fills it first (so the buffer's size is the size of the reads). They stay
// valid until the next read of in. 0 at the end of input or on a read error.
size_t readBuffered(FILE* in, size_t want, const char** bytes);

// Writes data to a temporary file beside path (path + ".tmpXXXXXX") and
// renames it into place, so a crash never leaves a half-written file. The
// file gets mode; when uid or gid is not -1 it gets that owner. durable:
// the data and the rename are synced to the disk, for a power failure; a
// killed process alone never leaves half a file either way. Returns false
// (errno set) on failure.
bool writeFileAtomically(const char* path, const char* data, int64_t len, int mode,
                         int uid = -1, int gid = -1, bool durable = true);

// Removes the temporaries that interrupted writeFileAtomically calls of path
// left beside it (and beside the file a link at path points to), except
// those that a call in this process is writing now; returns how many.
int removeRewriteTemporaries(const char* path);

}  // namespace pyrelle
