/*
 * Reads 2048-byte blocks from a disc device or an image file through one descriptor. The reader
 * opens the path itself or takes over an open descriptor, and closes it when destroyed. After a
 * failed open the descriptor stays negative and reads return false. Reads use absolute offsets, so
 * they need no order among themselves, and a failure leaves its text in error_.
 */
#include "BlockReader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pyrelle {

ssize_t readFull(int fd, void* buf, size_t len)
{
    unsigned char* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::read(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

DeviceBlockReader::DeviceBlockReader(const std::string& path) : path_(path)
{
    // O_NONBLOCK lets a CD drive be opened even when no disc is ready.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        error_ = "cannot open " + path + ": " + std::strerror(errno);
}

DeviceBlockReader::DeviceBlockReader(int fd, const std::string& path) : path_(path), fd_(fd) {}

DeviceBlockReader::~DeviceBlockReader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool DeviceBlockReader::read(uint32_t lba, uint32_t count, unsigned char* buf)
{
    if (fd_ < 0)
        return false;
    size_t want = size_t(count) * kBlockSize;
    // Widened before multiplying: block 3000000 starts at byte 6144000000, which does not fit in
    // 32 bits.
    off_t offset = off_t(lba) * kBlockSize;
    size_t done = 0;
    while (done < want) {
        ssize_t n = ::pread(fd_, buf + done, want - done, offset + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Names the block where reading stopped: from lba 100 with 4096 bytes done, it is
            // block 102.
            error_ = "cannot read block " + std::to_string(lba + done / kBlockSize) + " of " + path_ + ": "
                + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            // Past the end of a plain file reads as zeros, as an unwritten area would.
            std::memset(buf + done, 0, want - done);
            break;
        }
        done += size_t(n);
    }
    return true;
}

uint32_t DeviceBlockReader::lastSessionStart()
{
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISBLK(st.st_mode))
        return 0;
    struct cdrom_multisession ms;
    std::memset(&ms, 0, sizeof ms);
    ms.addr_format = CDROM_LBA;
    // Without xa_flag the disc has no multisession start to report.
    if (ioctl(fd_, CDROMMULTISESSION, &ms) != 0 || !ms.xa_flag)
        return 0;
    return ms.addr.lba > 0 ? uint32_t(ms.addr.lba) : 0;
}

void DeviceBlockReader::selectSpeed(int speed)
{
    struct stat st;
    if (fd_ >= 0 && speed > 0 && fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode))
        (void)ioctl(fd_, CDROM_SELECT_SPEED, speed);
}

} // namespace pyrelle
