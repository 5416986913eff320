/*
 * Runs the verify program on virtual drives by giving it an opener that maps device paths to
 * drives of the store. isDrive() only looks a path up, while open() also makes the default drives
 * when there are none and can change a drive's saved tray state.
 */
#include "VerifyDummy.h"

#include "DeviceNames.h"
#include "PyrecheckCommand.h"
#include "VirtualDisc.h"

namespace pyrelle::sim {

namespace {

class VirtualOpener : public DiscOpener {
public:
    explicit VirtualOpener(SimStore& store) : store_(store) {}

    bool isDrive(const std::string& path) override
    {
        std::vector<Drive> drives;
        std::string error;
        return store_.loadAll(drives, error) && resolveDrive(path, drives) >= 0;
    }

    std::unique_ptr<BlockReader> open(const std::string& path, int, std::string& error) override
    {
        std::vector<Drive> drives;
        if (!store_.ensure(error) || !store_.loadAll(drives, error))
            return nullptr;
        int index = resolveDrive(path, drives);
        if (index < 0) {
            error = "cannot open " + path + ": no such virtual drive";
            return nullptr;
        }
        // Loaded again under the lock, since another process may have changed the drive after
        // loadAll() released it.
        DriveLock lock(store_, index);
        Drive d;
        if (!lock.load(d, error))
            return nullptr;
        if (!d.hasDisc() || d.hasFault("no-disc")) {
            error = "cannot open " + path + ": No medium found";
            return nullptr;
        }
        if (d.trayOpen) {
            // Opening a CD-ROM device closes its tray.
            d.trayOpen = false;
            if (!lock.save(d, error))
                return nullptr;
        }
        // The reader copies its numbers from d in its constructor, so d and the lock may end here.
        return std::make_unique<VirtualDisc>(d, store_.imagePath(index));
    }

private:
    SimStore& store_;
};

} // namespace

int runVerifyDummy(SimStore& store, int argc, char** argv)
{
    VirtualOpener opener(store);
    return runPyrecheck(argc, argv, opener);
}

} // namespace pyrelle::sim
