#pragma once
#include "devices/DeviceEntry.h"

namespace pyrelle {

// The drives found by the last discovery, in the order the scans reported
// them. Rebuilt at every reload and read without a lock: reloads run only
// while no native connection is open.
class DeviceTable {
public:
    static const int MAX_DEVICES = 20;

    int getDeviceCount() const { return deviceCount; }
    void setDeviceCount(int n) { deviceCount = n; }
    DeviceEntry& getDevice(int index) { return devices[index]; }
    const DeviceEntry& getDevice(int index) const { return devices[index]; }

private:
    DeviceEntry devices[MAX_DEVICES];
    int deviceCount = 0;
};

// The process's drive table.
extern DeviceTable deviceTable;

}  // namespace pyrelle
