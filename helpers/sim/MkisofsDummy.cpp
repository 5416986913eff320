/*
 * Rewrites the command line and then replaces this process with the real session builder. Drive
 * names after -M, -prev-session or -dev become image paths; the rest passes through unchanged.
 */
#include "MkisofsDummy.h"

#include "DeviceNames.h"
#include "Output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace pyrelle::sim {

int runMkisofsDummy(SimStore& store, int argc, char** argv)
{
    // As xorrisofs-dummy it stands for xorrisofs, the builder of sessions
    // with files of 4 GiB and more.
    std::string self = argv[0];
    // The size test guards the subtraction, and comparing only the ending lets argv[0] carry a
    // directory.
    bool xorrisofs = self.size() >= 15 && self.compare(self.size() - 15, 15, "xorrisofs-dummy") == 0;
    const char* real = std::getenv(xorrisofs ? "PYRELLE_SIM_XORRISOFS" : "PYRELLE_SIM_MKISOFS");
    std::string program = real && *real ? real : xorrisofs ? "xorrisofs" : "genisoimage";
    std::vector<std::string> args;
    args.push_back(program);
    std::vector<Drive> drives;
    std::string error;
    bool haveDrives = store.ensure(error) && store.loadAll(drives, error);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        args.push_back(a);
        if ((a == "-M" || a == "-prev-session" || a == "-dev") && i + 1 < argc) {
            std::string dev = argv[++i];
            // If the drives cannot be loaded or the name matches none, the argument is passed on
            // as given.
            int index = haveDrives ? resolveDrive(dev, drives) : -1;
            args.push_back(index >= 0 ? store.imagePath(index) : dev);
        }
    }
    std::vector<char*> cargs;
    for (std::string& a : args)
        cargs.push_back(a.data());
    // execvp needs the closing null pointer. It returns only on failure, hence the unconditional
    // error below.
    cargs.push_back(nullptr);
    execvp(cargs[0], cargs.data());
    errf("mkisofs-dummy: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    return 127;
}

} // namespace pyrelle::sim
