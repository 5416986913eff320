#pragma once
// Source of 2048-byte disc blocks. Pyrecheck reads real device files or image
// files through DeviceBlockReader; the simulation reads its virtual discs.
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace pyrelle {

constexpr uint32_t kBlockSize = 2048;

class BlockReader {
public:
    virtual ~BlockReader() = default;
    // Reads count blocks from lba into buf; false (with lastError set) on failure.
    virtual bool read(uint32_t lba, uint32_t count, unsigned char* buf) = 0;
    // Start block of the last session; 0 for single-session media and files.
    virtual uint32_t lastSessionStart() = 0;
    const std::string& lastError() const { return error_; }

protected:
    std::string error_;
};

// Reads len bytes from fd, going on after short reads and EINTR: the count
// read (short only at end of file), or -1 on an error.
ssize_t readFull(int fd, void* buf, size_t len);

// A device file or a plain file. For a CD-ROM block device the start of the
// last session comes from the kernel's multisession query.
class DeviceBlockReader : public BlockReader {
public:
    explicit DeviceBlockReader(const std::string& path);
    // Takes over a descriptor opened elsewhere; path is for messages.
    DeviceBlockReader(int fd, const std::string& path);
    ~DeviceBlockReader() override;
    DeviceBlockReader(const DeviceBlockReader&) = delete;
    DeviceBlockReader& operator=(const DeviceBlockReader&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    bool read(uint32_t lba, uint32_t count, unsigned char* buf) override;
    uint32_t lastSessionStart() override;
    // Best effort: asks the drive to read at most this speed (CD "x" factor).
    void selectSpeed(int speed);

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace pyrelle
