#pragma once
// growisofs-dummy: writes DVD sessions onto virtual drives. A data session is
// made by the program named by $GENISOIMAGE (given every argument growisofs does
// not know itself); "-Z dev=image" copies an image file, "-Z dev=/dev/zero"
// zeroes the disc.
#include "SimStore.h"
#include "VirtualDisc.h"

#include <string>
#include <vector>

namespace pyrelle::sim {

class GrowisofsDummy {
public:
    explicit GrowisofsDummy(SimStore& store) : store_(store) {}
    int run(int argc, char** argv);

private:
    int fail(const std::string& line);
    bool runMkisofs(Drive& drive, uint32_t start, bool appendSession, uint32_t lastStart, SparseWriter& image,
                    uint64_t& written, bool writeFault);
    bool copySource(Drive& drive, uint32_t start, SparseWriter& image, uint64_t& written, bool writeFault);
    bool zeroDisc(Drive& drive, uint64_t& written, bool writeFault);
    void progress(uint64_t done, uint64_t total, double began);
    void writeError(uint32_t lba);
    void splitLayers(const Drive& drive, uint32_t blocks);

    SimStore& store_;
    std::string device_;
    std::string source_;  // after "=": an image file or /dev/zero
    bool merge_ = false, dryRun_ = false, notray_ = false, hang_ = false, spareNone_ = false;
    double unit_ = 1385000;  // bytes per second at 1x: a DVD's, or a Blu-ray disc's
    int speed_ = 0;
    std::vector<std::string> mkisofsArgs_;
    double pace_ = 0;
};

} // namespace pyrelle::sim
