#pragma once
// dvd+rw-mediainfo-dummy: reports the medium in a virtual drive the way the
// real inquiry does (the lines a server relies on, in their real shapes).
#include "SimStore.h"

namespace pyrelle::sim {

class MediainfoDummy {
public:
    explicit MediainfoDummy(SimStore& store) : store_(store) {}
    int run(int argc, char** argv);

private:
    SimStore& store_;
};

} // namespace pyrelle::sim
