#pragma once
// pyrelle-sim: the control command of the virtual drives (create, insert,
// tray, faults, image path, speed).
#include "SimStore.h"

#include <string>
#include <vector>

namespace pyrelle::sim {

class SimControl {
public:
    explicit SimControl(SimStore& store) : store_(store) {}
    int run(int argc, char** argv);

private:
    int usage();
    int fail(const std::string& message);
    bool driveIndex(const std::string& text, int& index);
    int status(const std::vector<std::string>& args);
    int insert(const std::vector<std::string>& args);
    int tray(int index, bool open, bool removeDisc);
    int fault(const std::vector<std::string>& args);
    int flip(int index);
    int speed(const std::vector<std::string>& args);
    int create(const std::vector<std::string>& args);
    int bus(const std::vector<std::string>& args);
    void printDrive(const Drive& d);

    SimStore& store_;
};

} // namespace pyrelle::sim
