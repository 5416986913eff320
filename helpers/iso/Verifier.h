#pragma once
// Compares a written disc with its source: a directory tree against the file
// system of the last session, an image file against the last session's
// blocks, one disc against another (copies), or the last session against
// the length and SHA-256 of a receipt. Reports progress lines
// "N MB, R kB/s", one "error: ..." line per difference, and a closing line
// that gives the reason when the comparison fails.
#include "BlockReader.h"
#include "IsoVolume.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace pyrelle {

class Verifier {
public:
    using Output = std::function<void(const std::string&)>;

    Verifier(BlockReader& disc, Output out);

    // Each returns the exit status: 0 match, 1 differences, 2 could not compare.
    int compareTree(const std::string& dir);
    int compareImage(const std::string& file);
    int compareDevice(BlockReader& source);
    // Reads exactly `bytes` from block `start`, or with a negative one from
    // the start of the last session (the drive's padding after them is not
    // the image's), and compares their SHA-256 with the receipt's.
    int compareDigest(uint64_t bytes, const std::string& sha256, long start = -1);

    int differences() const { return differences_; }

    static constexpr int kMaxBlockErrors = 100;

private:
    void walk(IsoVolume& volume, const std::string& srcPath, const IsoEntry& dir, const std::string& rel);
    void compareFile(const std::string& srcPath, const IsoEntry& entry, const std::string& rel);
    void difference(const std::string& text);
    void progress(uint64_t bytes);
    int finish(const std::string& what);

    BlockReader& disc_;
    Output out_;
    int differences_ = 0;
    uint64_t compared_ = 0;
    uint64_t reportedMB_ = 0;
    uint64_t files_ = 0;
    bool plainNames_ = false;
    std::chrono::steady_clock::time_point start_;
};

} // namespace pyrelle
