#pragma once
// The state directory of the virtual drives: "driveN/state" (see Drive),
// "driveN/disc.img" (the disc's 2048-byte blocks at their disc positions),
// "driveN/audio-TT.cdda" (audio tracks) and "speed" (writing speed factor).
// Each drive has a lock file; every read-modify-write of its state holds it.
#include "Drive.h"

#include <string>
#include <vector>

namespace pyrelle::sim {

// A device on the simulated bus that is no CD/DVD drive: scans list it
// ("Disk"), nothing else sees it.
struct OtherDevice {
    std::string address;  // "bus,target,lun"
    std::string vendor = "ATA", product = "SIM DISK 80G", revision = "1.0";
};

// How the simulated bus answers, kept in the file "bus": which tool the
// dummy speaks like ("cdrecord" prints its banner and library lines before
// scans and inquiries, "wodim" none), whether scans work ("ok"), fail
// ("fail") or work only as "dev=ATAPI" ("atapi-only"), and other devices.
struct BusSettings {
    std::string tool = "cdrecord";
    std::string scan = "ok";
    std::vector<OtherDevice> others;
};

class SimStore {
public:
    // $PYRELLE_SIM_DIR, or /tmp/pyrelle-sim-<effective uid>.
    static std::string defaultDir();

    explicit SimStore(std::string dir);

    // When run by root on a directory of another user, continue as that user.
    bool actAsOwner(std::string& error);

    // Makes the directory and, when it holds no drives, the default set
    // (a CD writer and a DVD writer). False with a reason on failure.
    bool ensure(std::string& error);
    // Replaces all drives by a new set; kinds are "cd" or "dvd".
    bool createSet(const std::vector<std::string>& kinds, std::string& error);
    // Replaces all drives (their index set from their place) and the other
    // devices of the bus.
    bool createDrives(std::vector<Drive> drives, const std::vector<OtherDevice>& others, std::string& error);

    BusSettings bus() const;
    bool setBus(const BusSettings& settings, std::string& error);

    const std::string& dir() const { return dir_; }
    int driveCount() const;
    std::string driveDir(int index) const;
    std::string imagePath(int index) const;
    std::string audioPath(int index, int track) const;

    // Loads every drive (each under its lock, briefly).
    bool loadAll(std::vector<Drive>& drives, std::string& error);

    // Writing speed factor ("x"); 0 means as fast as possible.
    double speed() const;
    bool setSpeed(double factor, std::string& error);

    static Drive makeDrive(int index, const std::string& kind);

private:
    // Makes the directory of drive index and saves the drive there.
    bool addDrive(const Drive& drive, std::string& error);

    std::string dir_;
};

// Holds the lock of one drive for its lifetime.
class DriveLock {
public:
    DriveLock(const SimStore& store, int index);
    ~DriveLock();
    DriveLock(const DriveLock&) = delete;
    DriveLock& operator=(const DriveLock&) = delete;

    bool locked() const { return fd_ >= 0; }
    bool load(Drive& drive, std::string& error);
    bool save(const Drive& drive, std::string& error);

private:
    const SimStore& store_;
    int index_;
    int fd_ = -1;
};

// Removes the disc's bytes (image and audio tracks) of a drive.
void eraseDiscFiles(const SimStore& store, int index);

} // namespace pyrelle::sim
