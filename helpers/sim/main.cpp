// The simulation kit: one program that acts as cdrecord-dummy, cdrdao-dummy,
// growisofs-dummy, dvd+rw-format-dummy, dvd+rw-mediainfo-dummy, Pyrecheck-dummy
// or mkisofs-dummy
// according to the name it is run under, and as the control command
// pyrelle-sim otherwise.
#include "CallerRights.h"
#include "CdrdaoDummy.h"
#include "CdrecordDummy.h"
#include "DvdFormatDummy.h"
#include "GrowisofsDummy.h"
#include "MediainfoDummy.h"
#include "MkisofsDummy.h"
#include "Output.h"
#include "SimControl.h"
#include "SimStore.h"
#include "VerifyDummy.h"

#include <string>
#include <sys/auxv.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace pyrelle::sim;
    std::string name = argc > 0 ? argv[0] : "pyrelle-sim";
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    unbufferOutput();
    // None of these programs needs privileges. Installed set-user-id (so that
    // a server's "runs as root" check passes) they work as the caller, since
    // the state directory comes from the caller's environment.
    if (getauxval(AT_SECURE)) {
        std::string error;
        if (!pyrelle::lift::dropToCaller(error)) {
            errf("%s: %s\n", name.c_str(), error.c_str());
            return 1;
        }
    }
    SimStore store(SimStore::defaultDir());
    std::string error;
    if (!store.actAsOwner(error)) {
        errf("%s: %s\n", name.c_str(), error.c_str());
        return 1;
    }
    if (name == "cdrecord-dummy")
        return CdrecordDummy(store, name).run(argc, argv);
    if (name == "cdrdao-dummy")
        return CdrdaoDummy(store).run(argc, argv);
    if (name == "growisofs-dummy")
        return GrowisofsDummy(store).run(argc, argv);
    if (name == "dvd+rw-format-dummy")
        return DvdFormatDummy(store).run(argc, argv);
    if (name == "dvd+rw-mediainfo-dummy")
        return MediainfoDummy(store).run(argc, argv);
    if (name == "Pyrecheck-dummy")
        return runVerifyDummy(store, argc, argv);
    if (name == "mkisofs-dummy" || name == "xorrisofs-dummy")
        return runMkisofsDummy(store, argc, argv);
    return SimControl(store).run(argc, argv);
}
