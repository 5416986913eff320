#pragma once
// mkisofs-dummy: runs the real mkisofs ($PYRELLE_SIM_MKISOFS, else
// genisoimage) with the arguments given, except that "-M" naming a virtual
// drive (a dev= address or /dev/scdN) is given the drive's disc image, so
// that a session added in simulation sees the files of the earlier ones.
#include "SimStore.h"

namespace pyrelle::sim {

int runMkisofsDummy(SimStore& store, int argc, char** argv);

} // namespace pyrelle::sim
