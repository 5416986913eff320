// Pyrecheck: the verify tool on real drives and image files. Installed
// set-user-id root so that it can read the discs of drives that the caller
// may not open itself; it opens those (and only CD/DVD drives) as root, then
// gives root up before it looks at the source or at any other file.
#include "CallerRights.h"
#include "PyrecheckCommand.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class DeviceOpener : public pyrelle::DiscOpener {
public:
    ~DeviceOpener() override
    {
        for (const auto& drive : drives_)
            ::close(drive.second);
    }

    bool enter(const std::vector<std::string>& drivePaths, std::string& error) override
    {
        for (const std::string& path : drivePaths) {
            if (drives_.count(path))
                continue;
            int fd;
            std::string why;
            switch (pyrelle::lift::openOpticalDrive(path, fd, why)) {
            case pyrelle::lift::DriveOpen::Opened:
                drives_[path] = fd;
                break;
            case pyrelle::lift::DriveOpen::Failed:
                error = "cannot open " + why;
                return false;
            case pyrelle::lift::DriveOpen::NotADrive:
                // An image file or anything else: opened as the caller below.
                break;
            }
        }
        return pyrelle::lift::dropToCaller(error);
    }

    bool isDrive(const std::string& path) override
    {
        struct stat st;
        return drives_.count(path) || (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode));
    }

    std::unique_ptr<pyrelle::BlockReader> open(const std::string& path, int maxSpeed, std::string& error) override
    {
        std::unique_ptr<pyrelle::DeviceBlockReader> reader;
        auto drive = drives_.find(path);
        if (drive != drives_.end()) {
            // The source and the disc may be the same drive.
            int fd = fcntl(drive->second, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                error = "cannot open " + path + ": " + std::strerror(errno);
                return nullptr;
            }
            reader = std::make_unique<pyrelle::DeviceBlockReader>(fd, path);
        } else {
            reader = std::make_unique<pyrelle::DeviceBlockReader>(path);
        }
        if (!reader->isOpen()) {
            error = reader->lastError();
            return nullptr;
        }
        reader->selectSpeed(maxSpeed);
        return reader;
    }

private:
    std::map<std::string, int> drives_;  // drives opened as root, by the path given
};

} // namespace

int main(int argc, char** argv)
{
    DeviceOpener opener;
    return pyrelle::runPyrecheck(argc, argv, opener);
}
