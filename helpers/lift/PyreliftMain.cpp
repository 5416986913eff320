// Pyrelift: the set-user-id root helper of the server.
//   -listIDEDevices                      one line per IDE device: device, media, driver
//   -prepareDevice dev=DEVICE uid=UID    gives the device file of an optical drive to UID
// Only the caller's own uid is accepted, and only CD/DVD drives are handed over.
#include "LiftRules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

std::string ideMediaOf(unsigned major, unsigned minor)
{
    char letter = pyrelle::lift::ideLetter(major, minor);
    if (!letter)
        return "";
    for (const pyrelle::lift::IdeDevice& d : pyrelle::lift::listIdeDevices(kProcIde))
        if (d.device == std::string("/dev/hd") + letter)
            return d.media;
    return "";
}

int prepare(const std::string& device, const std::string& uidText)
{
    uid_t uid;
    if (!pyrelle::lift::parseUid(uidText, uid))
        return refuse("invalid uid " + uidText);
    uid_t realUid = getuid();

    // Decide on what the path names before opening it, then make sure the
    // opened file is that same device.
    struct stat st;
    if (stat(device.c_str(), &st) != 0)
        return refuse(device + ": " + std::strerror(errno));
    pyrelle::lift::DeviceFacts facts;
    facts.isBlockDevice = S_ISBLK(st.st_mode);
    facts.major = major(st.st_rdev);
    facts.minor = minor(st.st_rdev);
    facts.ideMedia = ideMediaOf(facts.major, facts.minor);
    std::string why = pyrelle::lift::checkPrepare(facts, uid, realUid);
    if (!why.empty())
        return refuse(device + ": " + why);

    int fd = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened;
    if (fd < 0)
        return refuse(device + ": " + std::strerror(errno));
    if (fstat(fd, &opened) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != st.st_rdev) {
        close(fd);
        return refuse(device + ": the device changed while it was checked");
    }
    int rc = 0;
    if (fchown(fd, uid, gid_t(-1)) != 0 || fchmod(fd, (opened.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) {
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
