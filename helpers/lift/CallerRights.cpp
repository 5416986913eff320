#include "CallerRights.h"

#include "LiftRules.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace pyrelle::lift {

namespace {

// The caller's uid and gid as the effective ones for the life of the object;
// the saved ids stay, so that root's rights can be taken back afterwards.
class AsCaller {
public:
    AsCaller() : uid_(geteuid()), gid_(getegid())
    {
        ok_ = setresgid(gid_t(-1), getgid(), gid_t(-1)) == 0 && setresuid(uid_t(-1), getuid(), uid_t(-1)) == 0;
    }
    ~AsCaller()
    {
        // Should taking root back fail, the rest runs as the caller: the
        // safe side, and what comes next checks the rights it needs.
        if (setresuid(uid_t(-1), uid_, uid_t(-1)) != 0) return;
        if (setresgid(gid_t(-1), gid_, gid_t(-1)) != 0) return;
    }
    AsCaller(const AsCaller&) = delete;
    AsCaller& operator=(const AsCaller&) = delete;
    bool ok() const { return ok_; }

private:
    uid_t uid_;
    gid_t gid_;
    bool ok_;
};

std::string ideMediaOf(unsigned major, unsigned minor)
{
    char letter = ideLetter(major, minor);
    if (!letter)
        return "";
    for (const IdeDevice& d : listIdeDevices("/proc/ide"))
        if (d.device == std::string("/dev/hd") + letter)
            return d.media;
    return "";
}

} // namespace

DriveOpen openOpticalDrive(const std::string& path, int& fd, std::string& why)
{
    fd = -1;
    int handle = -1, lookupError = 0;
    {
        AsCaller caller;
        if (!caller.ok()) {
            why = std::string("cannot take the caller's identity: ") + std::strerror(errno);
            return DriveOpen::Failed;
        }
        // O_PATH names the file without opening it.
        handle = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        lookupError = errno;
    }
    if (handle < 0) {
        why = path + ": " + std::strerror(lookupError);
        return DriveOpen::NotADrive;
    }
    struct stat st;
    DeviceFacts facts;
    if (fstat(handle, &st) == 0) {
        facts.isBlockDevice = S_ISBLK(st.st_mode);
        facts.major = major(st.st_rdev);
        facts.minor = minor(st.st_rdev);
        facts.ideMedia = ideMediaOf(facts.major, facts.minor);
    }
    why = opticalDriveProblem(facts);
    if (!why.empty()) {
        ::close(handle);
        why = path + ": " + why;
        return DriveOpen::NotADrive;
    }
    std::string same = "/proc/self/fd/" + std::to_string(handle);
    fd = ::open(same.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int openError = errno;
    ::close(handle);
    if (fd < 0) {
        why = path + ": " + std::strerror(openError);
        return DriveOpen::Failed;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != st.st_rdev) {
        ::close(fd);
        fd = -1;
        why = path + ": the device changed while it was checked";
        return DriveOpen::Failed;
    }
    return DriveOpen::Opened;
}

bool dropToCaller(std::string& error)
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    // Only the caller's own group: root's supplementary groups (or any the
    // helper was started with) must not outlive root.
    if (geteuid() == 0 && setgroups(1, &gid) != 0) {
        error = std::string("cannot set the groups: ") + std::strerror(errno);
        return false;
    }
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        error = std::string("cannot give up the set-user-id identity: ") + std::strerror(errno);
        return false;
    }
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    bool dropped = getresuid(&ru, &eu, &su) == 0 && getresgid(&rg, &eg, &sg) == 0 && ru == uid && eu == uid
        && su == uid && rg == gid && eg == gid && sg == gid;
    // A process that can still become root has not given root up.
    if (dropped && uid != 0 && (setresuid(0, 0, 0) == 0 || (gid != 0 && setresgid(0, 0, 0) == 0)))
        dropped = false;
    if (!dropped)
        error = "the set-user-id identity was not given up";
    return dropped;
}

} // namespace pyrelle::lift
