#pragma once
// How the dummies name virtual drives: "dev=" addresses "b,t,l" (optionally
// behind "ATAPI:"), and device files "/dev/scdN" or "/dev/srN" for drive N.
#include "Drive.h"

#include <string>
#include <vector>

namespace pyrelle::sim {

// Index of the drive the name refers to, or -1.
int resolveDrive(const std::string& name, const std::vector<Drive>& drives);

// Drive number of a device file name ("/dev/scd1" -> 1), or -1.
int deviceFileIndex(const std::string& name);

// The device file of drive N as the dummies print it.
std::string deviceFileOf(int index);

} // namespace pyrelle::sim
