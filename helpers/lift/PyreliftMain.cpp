// Pyrelift: the set-user-id root helper of the server.
//   -listIDEDevices                      one line per IDE device: device, media, driver
//   -prepareDevice dev=DEVICE uid=UID    gives the device file of an optical drive to UID
// Only the caller's own uid is accepted, and only CD/DVD drives are handed over;
// the device's path is looked up with the caller's rights.
#include "CallerRights.h"
#include "LiftRules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kProcIde = "/proc/ide";

int refuse(const std::string& why)
{
    std::fprintf(stderr, "Pyrelift: refused: %s\n", why.c_str());
    return 1;
}

int usage()
{
    std::fprintf(stderr, "usage: Pyrelift -listIDEDevices\n"
                         "       Pyrelift -prepareDevice dev=DEVICE uid=UID\n");
    return 2;
}

int prepare(const std::string& device, const std::string& uidText)
{
    uid_t uid;
    if (!pyrelle::lift::parseUid(uidText, uid))
        return refuse("invalid uid " + uidText);
    std::string why = pyrelle::lift::checkCaller(uid, getuid());
    if (!why.empty())
        return refuse(why);

    // Only a CD/DVD drive is opened at all, and the descriptor is changed,
    // never the path again.
    int fd;
    pyrelle::lift::DriveOpen result = pyrelle::lift::openOpticalDrive(device, fd, why);
    if (result != pyrelle::lift::DriveOpen::Opened)
        return refuse(why);
    struct stat opened;
    int rc = 0;
    if (fstat(fd, &opened) != 0 || fchown(fd, uid, gid_t(-1)) != 0
        || fchmod(fd, (opened.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) {
        std::fprintf(stderr, "Pyrelift: cannot prepare %s: %s\n", device.c_str(), std::strerror(errno));
        rc = 1;
    }
    close(fd);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "-listIDEDevices") == 0) {
        // The kernel's list of IDE devices needs no privileges.
        std::string error;
        if (!pyrelle::lift::dropToCaller(error))
            return refuse(error);
        for (const pyrelle::lift::IdeDevice& d : pyrelle::lift::listIdeDevices(kProcIde))
            std::printf("%s\t%s\t%s\n", d.device.c_str(), d.media.c_str(), d.driver.c_str());
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "-prepareDevice") == 0) {
        std::string dev, uid;
        for (int i = 2; i < 4; ++i) {
            std::string a = argv[i];
            if (a.rfind("dev=", 0) == 0 && dev.empty())
                dev = a.substr(4);
            else if (a.rfind("uid=", 0) == 0 && uid.empty())
                uid = a.substr(4);
            else
                return usage();
        }
        if (dev.empty() || uid.empty())
            return usage();
        return prepare(dev, uid);
    }
    return usage();
}
