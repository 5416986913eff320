#pragma once
// The command line of the verify tool, shared by Pyrecheck (real device
// files) and Pyrecheck-dummy (virtual drives):
//   -readISOHeader BLOCK DEVICE      prints "preparer ID = " and the preparer
//   [maxSpeed=N] SOURCE DEVICE       compares SOURCE with the disc in DEVICE
//   [maxSpeed=N] -receipt BYTES SHA256 DEVICE
//                                    compares the last session's first BYTES
//                                    with the receipt's SHA-256
#include "BlockReader.h"

#include <memory>
#include <string>
#include <vector>

namespace pyrelle {

class DiscOpener {
public:
    virtual ~DiscOpener() = default;
    // True when the path names a drive (rather than a directory or an image file).
    virtual bool isDrive(const std::string& path) = 0;
    // Opens the disc of a drive; null with a reason in error on failure.
    virtual std::unique_ptr<BlockReader> open(const std::string& path, int maxSpeed, std::string& error) = 0;
    // Called with the paths that may name drives before anything else is
    // looked at: the one place for what needs privileges, which are then
    // given up. False, with the reason, ends the run.
    virtual bool enter(const std::vector<std::string>& drivePaths, std::string& error)
    {
        (void)drivePaths;
        (void)error;
        return true;
    }
};

int runPyrecheck(int argc, char** argv, DiscOpener& opener);

} // namespace pyrelle
