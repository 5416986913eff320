/*
 * Picks one job from the argument list, opens the drives it needs through the DiscOpener and hands
 * back the exit status. runPyrecheck tells the forms apart by the first argument and the argument
 * count. enter comes before open, stat and the Verifier, so source files are read only after the
 * opener has given up its privileges. Bad arguments or a drive that cannot be opened end with 2;
 * otherwise the status comes from the Verifier or from reading the descriptor.
 */
#include "PyrecheckCommand.h"

#include "IsoVolume.h"
#include "Verifier.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace pyrelle {

namespace {

// Flushed line by line, so that a program reading through a pipe sees progress while the
// comparison still runs.
void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int usage()
{
    say("usage: Pyrecheck -readISOHeader BLOCK DEVICE");
    say("       Pyrecheck [maxSpeed=N] SOURCE DEVICE");
    say("       Pyrecheck [maxSpeed=N] -receipt BYTES SHA256 [BLOCK] DEVICE");
    say("SOURCE is a directory tree, an ISO 9660 image file or a drive");
    return 2;
}

// The whole text must be a number: "12x" leaves end at the x and is refused. A minus sign passes,
// so callers check the range themselves.
bool parseNumber(const std::string& text, long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0';
}

// The disc of one device, opened once the opener has given up what it
// needed privileges for; null, the reason said, when it cannot be.
std::unique_ptr<BlockReader> enterAndOpen(DiscOpener& opener, const std::string& device, int maxSpeed)
{
    std::string error;
    if (!opener.enter({device}, error)) {
        say(error);
        return nullptr;
    }
    std::unique_ptr<BlockReader> disc = opener.open(device, maxSpeed, error);
    if (!disc)
        say(error);
    return disc;
}

// Lower case only, because compareDigest compares the digest as plain text.
bool isDigest(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// -receipt BYTES SHA256 [BLOCK] DEVICE: without BLOCK, from the start of
// the last session the drive reports.
int checkReceipt(const std::vector<std::string>& args, int maxSpeed, DiscOpener& opener)
{
    if (args.size() != 4 && args.size() != 5)
        return usage();
    char* end = nullptr;
    unsigned long long bytes = std::strtoull(args[1].c_str(), &end, 10);
    // strtoull would take leading blanks and a minus sign, turning "-1" into a huge length, so the
    // first character must be a digit.
    if (args[1].empty() || args[1][0] < '0' || args[1][0] > '9' || *end != '\0') {
        say("invalid length " + args[1]);
        return 2;
    }
    if (!isDigest(args[2])) {
        say("invalid SHA-256 " + args[2]);
        return 2;
    }
    // -1 stands for "no block given" and makes compareDigest start at the last session.
    long block = -1;
    if (args.size() == 5 && (!parseNumber(args[3], block) || block < 0 || block > 0x7fffffffL)) {
        say("invalid block number " + args[3]);
        return 2;
    }
    std::unique_ptr<BlockReader> disc = enterAndOpen(opener, args.back(), maxSpeed);
    if (!disc)
        return 2;
    Verifier verifier(*disc, say);
    return verifier.compareDigest(uint64_t(bytes), args[2], block);
}

} // namespace

int runPyrecheck(int argc, char** argv, DiscOpener& opener)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "-readISOHeader") {
        long block = 0;
        if (!parseNumber(args[1], block) || block < 0) {
            say("invalid block number " + args[1]);
            return 2;
        }
        std::unique_ptr<BlockReader> disc = enterAndOpen(opener, args[2], 0);
        if (!disc)
            return 2;
        std::string preparer;
        std::string error;
        if (!readPreparer(*disc, uint32_t(block), preparer, error)) {
            say(error);
            return 1;
        }
        say("preparer ID = " + preparer);
        return 0;
    }

    long maxSpeed = 0;
    if (!args.empty() && args[0].rfind("maxSpeed=", 0) == 0) {
        // The prefix is 9 characters long: "maxSpeed=8" leaves "8", while a bare "maxSpeed="
        // leaves an empty text, which parseNumber refuses.
        if (!parseNumber(args[0].substr(9), maxSpeed) || maxSpeed < 0)
            return usage();
        args.erase(args.begin());
    }
    if (!args.empty() && args[0] == "-receipt")
        return checkReceipt(args, int(maxSpeed), opener);
    if (args.size() != 2)
        return usage();

    const std::string& source = args[0];
    std::string error;
    if (!opener.enter({args[1], source}, error)) {
        say(error);
        return 2;
    }
    std::unique_ptr<BlockReader> disc = opener.open(args[1], int(maxSpeed), error);
    if (!disc) {
        say(error);
        return 2;
    }
    Verifier verifier(*disc, say);
    // Drives are sorted out first, since below anything that is not a directory is taken for an
    // image file.
    if (opener.isDrive(source)) {
        std::unique_ptr<BlockReader> master = opener.open(source, int(maxSpeed), error);
        if (!master) {
            say(error);
            return 2;
        }
        return verifier.compareDevice(*master);
    }
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
        say("cannot find the source " + source);
        return 2;
    }
    if (S_ISDIR(st.st_mode))
        return verifier.compareTree(source);
    return verifier.compareImage(source);
}

} // namespace pyrelle
