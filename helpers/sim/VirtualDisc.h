#pragma once
// Block access to the disc of a virtual drive: reads its image file (unwritten
// blocks read as zeros) and answers the last session from the drive's tracks.
#include "BlockReader.h"
#include "Drive.h"

#include <string>

namespace pyrelle::sim {

class VirtualDisc : public BlockReader {
public:
    VirtualDisc(const Drive& drive, const std::string& imagePath);
    ~VirtualDisc() override;
    VirtualDisc(const VirtualDisc&) = delete;
    VirtualDisc& operator=(const VirtualDisc&) = delete;

    bool read(uint32_t lba, uint32_t count, unsigned char* buf) override;
    uint32_t lastSessionStart() override { return lastSession_; }

private:
    int fd_ = -1;
    uint32_t lastSession_ = 0;
    uint32_t end_ = 0;
};

// Opens (creating) the image file of a disc for writing.
int openImageForWrite(const std::string& path, std::string& error);
// Writes all bytes at the given offset; false on error.
bool writeAt(int fd, const void* data, size_t len, uint64_t offset);
// Writes a recording into a disc image, leaving runs of zeros beyond the
// image's end as holes, so a large virtual disc costs little disk. Zeros
// over bytes already there are written: a rewrite must clear them.
class SparseWriter {
public:
    explicit SparseWriter(int fd);
    bool write(const void* data, size_t len, uint64_t offset);
    // Gives the image the length the writes reached; false on error.
    bool finish();

private:
    int fd_;
    uint64_t fileSize_ = 0;
    uint64_t end_ = 0;
};

// Copies a file's bytes into the image at block start; blocks written in outBlocks.
bool copyIntoImage(const std::string& src, const std::string& image, uint32_t start, uint32_t& outBlocks,
                   std::string& error);

// Paces a writer to a speed; a factor of 0 does not pace at all.
class Throttle {
public:
    Throttle(double factor, double bytesPerSecondAt1x);
    void advance(uint64_t bytes);
    double elapsed() const;

private:
    double bytesPerSecond_;
    double startTime_;
    uint64_t bytes_ = 0;
};

double monotonicSeconds();
void sleepSeconds(double s);
// A recorder hung on its drive: prints nothing more until the server stops
// it (ends by itself after five minutes so that no run is left for ever).
[[noreturn]] void hangForever();

} // namespace pyrelle::sim
