#pragma once
// cdrdao-dummy: "copy" from one virtual drive to another, with cdrdao's track
// listing and progress lines.
#include "SimStore.h"

#include <string>

namespace pyrelle::sim {

class CdrdaoDummy {
public:
    explicit CdrdaoDummy(SimStore& store) : store_(store) {}
    int run(int argc, char** argv);

private:
    int fail(const std::string& message);
    int usage();

    SimStore& store_;
};

} // namespace pyrelle::sim
