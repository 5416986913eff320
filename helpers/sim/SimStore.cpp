/*
 * Keeps virtual drives as files in one directory, so that separate processes share them through
 * the file system. Drives are numbered from 0 without gaps, and a drive exists once its state file
 * does. A new set is made under a store-wide lock, while a drive's state is loaded and saved
 * through a DriveLock on that drive's own lock file. The directory has to exist before a lock can
 * be taken in it, so ensure() and createDrives() make it first. State, bus and speed files are
 * replaced by rename, so a reader without a lock does not meet a half-written one.
 */
#include "SimStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pyrelle::sim {

namespace {

// An empty variable counts as unset, just as in defaultDir(). The two tests must agree, or
// makeDir() would apply its ownership check to the wrong kind of directory.
bool usingDefaultDir()
{
    const char* env = std::getenv("PYRELLE_SIM_DIR");
    return !env || !*env;
}

// An existing directory is a success, so repeated and concurrent runs can both call this. Mode
// 0700 applies only to a directory made here; an existing one keeps its mode.
bool makeDir(const std::string& path, bool mustOwn, std::string& error)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // The default directory lies in /tmp: it must be ours and not a link
    // planted by someone else. A directory named by the user is taken as it is.
    if (mustOwn ? lstat(path.c_str(), &st) != 0 : stat(path.c_str(), &st) != 0) {
        error = "cannot examine " + path + ": " + std::strerror(errno);
        return false;
    }
    // With mustOwn the data came from lstat(), so a symbolic link fails S_ISDIR even when it
    // points to a directory.
    if (!S_ISDIR(st.st_mode) || (mustOwn && st.st_uid != geteuid())) {
        error = path + " is not a directory of user " + std::to_string(geteuid());
        return false;
    }
    return true;
}

bool writeFileAtomic(const std::string& path, const std::string& text, std::string& error)
{
    // The temporary file lies beside its target because rename() can replace a file in one step
    // only within one file system.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close() stands first so that the descriptor is released after a failed write too. Its own
    // failure counts, as some file systems report write errors only there.
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// False means that the file could not be opened: bus() and speed() then use their defaults, while
// DriveLock::load() makes it an error.
bool readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// Serialises the creation of drive sets between concurrent first runs.
class StoreLock {
public:
    explicit StoreLock(const std::string& dir)
    {
        fd_ = ::open((dir + "/store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~StoreLock()
    {
        // Closing the descriptor releases the lock. The file itself stays, so that later runs lock
        // the same one.
        if (fd_ >= 0)
            ::close(fd_);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace

std::string SimStore::defaultDir()
{
    const char* env = std::getenv("PYRELLE_SIM_DIR");
    if (env && *env)
        return env;
    return "/tmp/pyrelle-sim-" + std::to_string(geteuid());
}

SimStore::SimStore(std::string dir) : dir_(std::move(dir))
{
    // "/srv/sim//" becomes "/srv/sim"; the size test keeps a lone "/" from becoming empty.
    while (dir_.size() > 1 && dir_.back() == '/')
        dir_.pop_back();
}

bool SimStore::actAsOwner(std::string& error)
{
    struct stat st;
    // Nothing changes for a plain user, for a directory that root owns, or when there is no
    // directory yet and so no owner to follow.
    if (geteuid() != 0 || stat(dir_.c_str(), &st) != 0 || st.st_uid == 0)
        return true;
    // Root working on another user's drives (an administrator helping the
    // server's user) must leave the files readable for that user.
    // Root is given up for good, so nothing of it is left to win back.
    gid_t gid = st.st_gid;
    // The order matters: groups can be changed only while still root, so the user id goes last.
    // The supplementary groups shrink to the directory's group alone.
    if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(st.st_uid, st.st_uid, st.st_uid) != 0) {
        error = "cannot act as the owner of " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    // The change of identity made the process undumpable; as a plain user
    // process it may be inspected like any other.
    prctl(PR_SET_DUMPABLE, 1);
    return true;
}

std::string SimStore::driveDir(int index) const { return dir_ + "/drive" + std::to_string(index); }
std::string SimStore::imagePath(int index) const { return driveDir(index) + "/disc.img"; }

std::string SimStore::audioPath(int index, int track) const
{
    char name[32];
    // Track 1 gives "/audio-01.cdda". The prefix must stay the one that eraseDiscFiles() looks
    // for.
    std::snprintf(name, sizeof name, "/audio-%02d.cdda", track);
    return driveDir(index) + name;
}

int SimStore::driveCount() const
{
    int n = 0;
    struct stat st;
    // Counting stops at the first missing state file: with only drive0 and drive2 present the
    // result is 1.
    while (stat((driveDir(n) + "/state").c_str(), &st) == 0)
        ++n;
    return n;
}

// A kind other than "bd" or "dvd" yields the CD writer, so names from outside must be checked
// beforehand, as createSet() does.
Drive SimStore::makeDrive(int index, const std::string& kind)
{
    Drive d;
    d.index = index;
    d.address = "0," + std::to_string(index) + ",0";
    d.vendor = "PYRELLE";
    d.revision = "1.00";
    // Named like many real drives, so that nothing can be guessed from the
    // names: the server has to ask the drives what they write.
    if (kind == "bd") {
        d.product = "BDDVDRW SIM-12B";
        d.writes = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-R-DL", "DVD+R-DL", "BD-R", "BD-RE"};
        d.cdSpeed = 40;
        d.dvdSpeed = 16;
    } else if (kind == "dvd") {
        d.product = "DVDRAM SIM-4163B";
        d.writes = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
        d.cdSpeed = 40;
        d.dvdSpeed = 16;
    } else {
        d.product = "52MAX";
        d.writes = {"CD-R", "CD-RW"};
        d.cdSpeed = 48;
    }
    return d;
}

bool SimStore::addDrive(const Drive& drive, std::string& error)
{
    if (!makeDir(driveDir(drive.index), usingDefaultDir(), error))
        return false;
    // The lock file lies inside the drive's directory, so that had to be made first. A lock that
    // could not be taken is reported by save().
    DriveLock dl(*this, drive.index);
    return dl.save(drive, error);
}

bool SimStore::ensure(std::string& error)
{
    if (!makeDir(dir_, usingDefaultDir(), error))
        return false;
    StoreLock lock(dir_);
    // Counted under the lock: of two first runs the second waits here, then finds the first one's
    // drives and leaves them alone.
    if (driveCount() > 0)
        return true;
    std::vector<std::string> kinds = {"cd", "dvd"};
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (!addDrive(makeDrive(int(i), kinds[i]), error))
            return false;
    }
    return true;
}

bool SimStore::createSet(const std::vector<std::string>& kinds, std::string& error)
{
    std::vector<Drive> drives;
    // All kinds are checked before anything on disk is touched, so a misspelt one leaves the
    // present drives as they were.
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] != "cd" && kinds[i] != "dvd" && kinds[i] != "bd") {
            error = "unknown drive kind " + kinds[i] + " (use cd, dvd or bd)";
            return false;
        }
        drives.push_back(makeDrive(int(i), kinds[i]));
    }
    return createDrives(drives, {}, error);
}

// An empty list leaves no drives at all, and the next ensure() then makes the default set again.
bool SimStore::createDrives(std::vector<Drive> drives, const std::vector<OtherDevice>& others, std::string& error)
{
    if (!makeDir(dir_, usingDefaultDir(), error))
        return false;
    StoreLock lock(dir_);
    // Removal runs from the highest index down to keep the rest countable: of three drives, losing
    // drive2 first leaves two, while losing drive0 first would make driveCount() return 0.
    for (int n = driveCount(); n > 0; --n) {
        DriveLock dl(*this, n - 1);
        eraseDiscFiles(*this, n - 1);
        ::unlink((driveDir(n - 1) + "/state").c_str());
    }
    for (size_t i = 0; i < drives.size(); ++i) {
        drives[i].index = int(i);
        if (!addDrive(drives[i], error))
            return false;
    }
    // Only the device list is replaced; tool and scan are read back first so that they outlive the
    // old set.
    BusSettings settings = bus();
    settings.others = others;
    return setBus(settings, error);
}

BusSettings SimStore::bus() const
{
    BusSettings settings;
    std::string text;
    if (!readFile(dir_ + "/bus", text))
        return settings;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first '=', so a value may contain more of them. Lines without one
        // and unknown keys are passed over.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "tool") {
            settings.tool = value;
        } else if (key == "scan") {
            settings.scan = value;
        } else if (key == "other") {
            // address|vendor|product|revision
            OtherDevice o;
            // A short line leaves the remaining fields at their defaults: "0,5,0|XYZ" sets address
            // and vendor, then getline() fails and product stays "SIM DISK 80G".
            std::string* fields[] = {&o.address, &o.vendor, &o.product, &o.revision};
            std::istringstream f(value);
            for (std::string* field : fields)
                if (!std::getline(f, *field, '|'))
                    break;
            settings.others.push_back(o);
        }
    }
    return settings;
}

bool SimStore::setBus(const BusSettings& settings, std::string& error)
{
    // Fields are written as they stand, so they must hold no '|' or newline if bus() is to read
    // them back the same.
    std::string text = "tool=" + settings.tool + "\nscan=" + settings.scan + "\n";
    for (const OtherDevice& o : settings.others)
        text += "other=" + o.address + "|" + o.vendor + "|" + o.product + "|" + o.revision + "\n";
    return writeFileAtomic(dir_ + "/bus", text, error);
}

bool SimStore::loadAll(std::vector<Drive>& drives, std::string& error)
{
    drives.clear();
    int n = driveCount();
    for (int i = 0; i < n; ++i) {
        Drive d;
        DriveLock dl(*this, i);
        if (!dl.load(d, error))
            return false;
        // These are copies, out of date once the lock is gone. To change a drive, lock it and load
        // it again. After a failure the list holds the drives before the failing one.
        drives.push_back(d);
    }
    return true;
}

double SimStore::speed() const
{
    const char* env = std::getenv("PYRELLE_SIM_SPEED");
    std::string text;
    if (env && *env)
        text = env;
    else if (!readFile(dir_ + "/speed", text))
        return 0;
    // Text that is no number gives 0, and the test turns negative values and NaN into 0 too. A set
    // variable hides the file even then.
    double v = std::atof(text.c_str());
    return v > 0 ? v : 0;
}

bool SimStore::setSpeed(double factor, std::string& error)
{
    std::ostringstream s;
    s << factor << "\n";
    return writeFileAtomic(dir_ + "/speed", s.str(), error);
}

// Waits until the lock is free; a failure shows only in locked(). Do not lock a drive twice in one
// process: flock() belongs to the open file, so the second lock would wait for the first for ever.
// The store must outlive this object, which keeps a reference.
DriveLock::DriveLock(const SimStore& store, int index) : store_(store), index_(index)
{
    std::string path = store.driveDir(index) + "/lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

DriveLock::~DriveLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool DriveLock::load(Drive& drive, std::string& error)
{
    std::string path = store_.driveDir(index_) + "/state";
    std::string text;
    if (!locked() || !readFile(path, text)) {
        error = "cannot read " + path;
        return false;
    }
    // A fresh Drive ensures that nothing of the caller's earlier value remains where the state
    // text is silent.
    drive = Drive();
    drive.index = index_;
    if (!Drive::parse(text, drive, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool DriveLock::save(const Drive& drive, std::string& error)
{
    if (!locked()) {
        error = "drive " + std::to_string(index_) + " is not locked";
        return false;
    }
    return writeFileAtomic(store_.driveDir(index_) + "/state", drive.serialize(), error);
}

// Takes no lock itself, so the caller should hold the drive's, as createDrives() does. Files that
// are not there are no error.
void eraseDiscFiles(const SimStore& store, int index)
{
    ::unlink(store.imagePath(index).c_str());
    std::string dir = store.driveDir(index);
    // Tracks are found by name and not from the drive's state, so leftovers which that state no
    // longer lists go too.
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* de = readdir(d))
            if (std::strncmp(de->d_name, "audio-", 6) == 0)
                ::unlink((dir + "/" + de->d_name).c_str());
        closedir(d);
    }
}

} // namespace pyrelle::sim
