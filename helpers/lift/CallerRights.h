#pragma once
// What the set-user-id root helpers do with root's rights, in one place: open
// a CD/DVD drive (and nothing else), and give root up for the caller's own
// identity before any other path is touched.
#include <string>

namespace pyrelle::lift {

enum class DriveOpen { Opened, NotADrive, Failed };

// Opens path read-only with root's rights when it names a CD/DVD drive. The
// path is looked up with the caller's rights, so that it reveals nothing the
// caller could not see; the file found is checked, and that very file (not a
// second lookup of the path, which could be raced) is then opened. Any other
// file gives NotADrive and stays unopened: opening a device file can have
// effects of its own. fd is set on Opened; why is set on Failed and NotADrive.
DriveOpen openOpticalDrive(const std::string& path, int& fd, std::string& why);

// Gives up a set-user-id identity for good: groups, gid, then uid become the
// caller's real ones, and the helper checks that root cannot be taken back.
// False, with the reason, when the identity could not be given up.
bool dropToCaller(std::string& error);

} // namespace pyrelle::lift
