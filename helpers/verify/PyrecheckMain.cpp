// Pyrecheck: the verify tool on real drives and image files.
#include "PyrecheckCommand.h"

#include <sys/stat.h>

namespace {

class DeviceOpener : public pyrelle::DiscOpener {
public:
    bool isDrive(const std::string& path) override
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    }

    std::unique_ptr<pyrelle::BlockReader> open(const std::string& path, int maxSpeed, std::string& error) override
    {
        auto reader = std::make_unique<pyrelle::DeviceBlockReader>(path);
        if (!reader->isOpen()) {
            error = reader->lastError();
            return nullptr;
        }
        reader->selectSpeed(maxSpeed);
        return reader;
    }
};

} // namespace

int main(int argc, char** argv)
{
    DeviceOpener opener;
    return pyrelle::runPyrecheck(argc, argv, opener);
}
