#pragma once
// The decisions of Pyrelift, kept apart from the set-user-id program so that
// they can be tested without privileges. Pyrelift hands a drive's device file
// to the server's user; it may do so only for an optical drive and only to
// the user who runs it.
#include <string>
#include <sys/types.h>
#include <vector>

namespace pyrelle::lift {

struct IdeDevice {
    std::string device;  // "/dev/hdc"
    std::string media;   // "cdrom", "disk", ...
    std::string driver;  // "ide-cd", "ide-disk", ...
};

// Reads procIde + "/hdX/media" and "/driver" for X = a..z.
std::vector<IdeDevice> listIdeDevices(const std::string& procIde);

// What is known about the device file to be prepared.
struct DeviceFacts {
    bool isBlockDevice = false;
    unsigned major = 0, minor = 0;
    std::string ideMedia;  // media text of the IDE device, when it is one
};

constexpr unsigned kScsiCdromMajor = 11;

// The IDE letter ('a'...) of a block device number, or 0 when it is no
// whole IDE disk or drive.
char ideLetter(unsigned major, unsigned minor);

// Empty when the device may be handed to the requested uid (only to the
// caller itself), else the reason for refusing.
std::string checkCaller(uid_t requested, uid_t realUid);

// Empty when the device is a CD/DVD drive (the only files that a helper may
// open as root), else the reason why it is none.
std::string opticalDriveProblem(const DeviceFacts& facts);

// A decimal uid without sign or extra characters.
bool parseUid(const std::string& text, uid_t& uid);

} // namespace pyrelle::lift
