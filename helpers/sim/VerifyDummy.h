#pragma once
// Pyrecheck-dummy: the verify tool reading the discs of virtual drives.
#include "SimStore.h"

namespace pyrelle::sim {

int runVerifyDummy(SimStore& store, int argc, char** argv);

} // namespace pyrelle::sim
