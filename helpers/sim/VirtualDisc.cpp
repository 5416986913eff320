/*
 * Reads and writes disc images by block and paces or stalls a simulated recorder. A block's place
 * in the file is its number times the block size, for reading and writing alike. Recordings go
 * from copyIntoImage() through SparseWriter to writeAt(), and finish() must follow the last write
 * to give the file its length.
 */
#include "VirtualDisc.h"

#include <cstdio>
#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <unistd.h>
#include <vector>

namespace pyrelle::sim {

VirtualDisc::VirtualDisc(const Drive& drive, const std::string& imagePath)
{
    lastSession_ = drive.lastSessionStart();
    end_ = drive.endBlock();
    fd_ = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
}

VirtualDisc::~VirtualDisc()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool VirtualDisc::read(uint32_t lba, uint32_t count, unsigned char* buf)
{
    size_t want = size_t(count) * kBlockSize;
    // Cleared first, so whatever the image does not reach stays zero: of four blocks asked for
    // with one in the file, the last three. With no image open, the whole buffer does.
    std::memset(buf, 0, want);
    if (fd_ < 0)
        return true;
    size_t done = 0;
    while (done < want) {
        // Widened before multiplying: with 2048-byte blocks a 32-bit offset would overflow at
        // block 2097152, which is 4 GiB.
        ssize_t n = ::pread(fd_, buf + done, want - done, off_t(lba) * kBlockSize + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error_ = std::string("cannot read the virtual disc: ") + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return true;
}

int openImageForWrite(const std::string& path, std::string& error)
{
    // There is no O_TRUNC, so earlier content survives when data is added at a later block.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        error = "cannot write " + path + ": " + std::strerror(errno);
    return fd;
}

bool writeAt(int fd, const void* data, size_t len, uint64_t offset)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd, p + done, len - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// fileSize_ is the file's real length, below which zeros must be written; end_ is how far the
// writes reached, skipped zeros included.
SparseWriter::SparseWriter(int fd) : fd_(fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0)
        fileSize_ = uint64_t(st.st_size);
}

bool SparseWriter::write(const void* data, size_t len, uint64_t offset)
{
    constexpr size_t kPiece = 64 * 1024;
    const char* p = static_cast<const char*>(data);
    for (size_t done = 0; done < len;) {
        size_t n = std::min(kPiece, len - done);
        uint64_t at = offset + done;
        // Comparing the piece with itself shifted by one byte shows that all bytes equal the
        // first, which is 0.
        bool zeros = p[done] == 0 && std::memcmp(p + done, p + done + 1, n - 1) == 0;
        // With a file of 100000 bytes, 196608 zeros from offset 0 are written as two pieces, up to
        // 131072; the third is skipped, and finish() extends the file over it.
        if (!zeros || at < fileSize_) {
            if (!writeAt(fd_, p + done, n, at))
                return false;
            fileSize_ = std::max(fileSize_, at + n);
        }
        end_ = std::max(end_, at + n);
        done += n;
    }
    return true;
}

bool SparseWriter::finish()
{
    if (end_ <= fileSize_)
        return true;
    if (::ftruncate(fd_, off_t(end_)) != 0)
        return false;
    fileSize_ = end_;
    return true;
}

bool copyIntoImage(const std::string& src, const std::string& image, uint32_t start, uint32_t& outBlocks,
                   std::string& error)
{
    // The source is opened first, so a missing one creates no image.
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = "cannot read " + src + ": " + std::strerror(errno);
        return false;
    }
    int out = openImageForWrite(image, error);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buf(1 << 20);
    SparseWriter writer(out);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            error = "cannot read " + src + ": " + std::strerror(errno);
            break;
        }
        if (n == 0)
            break;
        if (!writer.write(buf.data(), size_t(n), uint64_t(start) * kBlockSize + total)) {
            ok = false;
            error = "cannot write " + image + ": " + std::strerror(errno);
            break;
        }
        total += uint64_t(n);
    }
    ::close(in);
    ok = writer.finish() && ok;
    ok = (::close(out) == 0) && ok;
    // Rounded up to whole blocks: 5000 bytes make 3.
    outBlocks = uint32_t((total + kBlockSize - 1) / kBlockSize);
    return ok;
}

double monotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void sleepSeconds(double s)
{
    if (s <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = time_t(s);
    ts.tv_nsec = long((s - double(ts.tv_sec)) * 1e9);
    // nanosleep() puts the remaining time back into ts, so a signal does not cut the sleep short.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void hangForever()
{
    std::fflush(nullptr);
    sleepSeconds(300);
    std::_Exit(1);
}

Throttle::Throttle(double factor, double bytesPerSecondAt1x)
    : bytesPerSecond_(factor * bytesPerSecondAt1x), startTime_(monotonicSeconds())
{
}

void Throttle::advance(uint64_t bytes)
{
    bytes_ += bytes;
    if (bytesPerSecond_ <= 0)
        return;
    // Reckoned from the start and the total, so that oversleeping does not add up. At factor 2 and
    // 150000 bytes per second, 600000 bytes are due after 2 seconds; a writer running late gets a
    // negative wait, which returns at once.
    double due = startTime_ + double(bytes_) / bytesPerSecond_;
    sleepSeconds(due - monotonicSeconds());
}

double Throttle::elapsed() const
{
    return monotonicSeconds() - startTime_;
}

} // namespace pyrelle::sim
