/*
 * Decides whether a device and a caller are acceptable, and lists the IDE devices found in a
 * /proc/ide style tree. The checks return an empty string for yes and a readable reason for no, so
 * a caller can print the string as it is. The device check works on facts gathered beforehand; an
 * IDE number also needs the media text, since disks and CD drives share the same majors.
 */
#include "LiftRules.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace pyrelle::lift {

namespace {

std::string firstWord(const std::string& path)
{
    // A missing or empty file gives an empty word, which listIdeDevices takes as no device for
    // media and as "-" for driver.
    std::ifstream in(path);
    std::string word;
    if (in)
        in >> word;
    return word;
}

} // namespace

std::vector<IdeDevice> listIdeDevices(const std::string& procIde)
{
    std::vector<IdeDevice> out;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        std::string dir = procIde + "/hd" + letter;
        std::string media = firstWord(dir + "/media");
        if (media.empty())
            continue;
        std::string driver = firstWord(dir + "/driver");
        // The kernel reports the CD driver as "ide-cdrom"; its module is ide-cd.
        if (driver == "ide-cdrom")
            driver = "ide-cd";
        out.push_back({"/dev/hd" + std::string(1, letter), media, driver.empty() ? "-" : driver});
    }
    return out;
}

char ideLetter(unsigned major, unsigned minor)
{
    // Majors of the IDE interfaces, two units each, 64 minors per unit.
    static const unsigned majors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};
    // Only whole units pass, minor 0 and 64; minor 65 would be a partition.
    if (minor % 64 != 0 || minor >= 128)
        return 0;
    // Each major covers two letters: 22,64 is entry 1, unit 1, so 'a' + 2 + 1 gives 'd'.
    for (unsigned i = 0; i < sizeof majors / sizeof majors[0]; ++i)
        if (majors[i] == major)
            return char('a' + 2 * i + minor / 64);
    return 0;
}

std::string checkCaller(uid_t requested, uid_t realUid)
{
    if (requested != realUid)
        return "uid " + std::to_string(requested) + " is not the uid of the caller (" + std::to_string(realUid) + ")";
    return "";
}

std::string opticalDriveProblem(const DeviceFacts& facts)
{
    if (!facts.isBlockDevice)
        return "not a block device";
    if (facts.major == kScsiCdromMajor)
        return "";
    if (ideLetter(facts.major, facts.minor) != 0) {
        if (facts.ideMedia == "cdrom")
            return "";
        return "the IDE device is not a CD/DVD drive (media " + (facts.ideMedia.empty() ? "unknown" : facts.ideMedia) + ")";
    }
    return "not a CD/DVD drive (block device " + std::to_string(facts.major) + "," + std::to_string(facts.minor) + ")";
}

bool parseUid(const std::string& text, uid_t& uid)
{
    // Ten digits hold the largest 32-bit uid, 4294967295, so longer text can be refused unread.
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v > UINT_MAX - 1)  // (uid_t)-1 means "no change" to chown
        return false;
    uid = uid_t(v);
    return true;
}

} // namespace pyrelle::lift
