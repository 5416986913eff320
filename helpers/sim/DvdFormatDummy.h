#pragma once
// dvd+rw-format-dummy: formats (or blanks) the rewritable DVD of a virtual drive.
#include "SimStore.h"

namespace pyrelle::sim {

class DvdFormatDummy {
public:
    explicit DvdFormatDummy(SimStore& store) : store_(store) {}
    int run(int argc, char** argv);

private:
    SimStore& store_;
};

} // namespace pyrelle::sim
