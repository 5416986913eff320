/*
 * Turns the name given for a drive into its index in the drive list, and an index into a device
 * file name. A name is tried as a numbered device file first, then as a device path stored with a
 * drive, and last as a three-number address. Both lookups report failure as -1 and keep no state.
 */
#include "DeviceNames.h"

#include <cctype>
#include <cstdlib>

namespace pyrelle::sim {

namespace {

bool allDigits(const std::string& s)
{
    // Six digits at most, so the later atoi cannot overflow an int.
    if (s.empty() || s.size() > 6)
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "0, 1,0" style: three numbers with optional blanks; normalised to "0,1,0".
bool normaliseAddress(const std::string& s, std::string& out)
{
    std::string parts[3];
    int n = 0;
    for (char c : s) {
        if (c == ',') {
            // Stops at a third comma, before n could index past parts[2].
            if (++n > 2)
                return false;
        } else if (c != ' ') {
            parts[n] += c;
        }
    }
    if (n != 2)
        return false;
    out.clear();
    for (int i = 0; i < 3; ++i) {
        if (!allDigits(parts[i]))
            return false;
        // Going through a number drops leading zeros, so "00,01,0" equals "0,1,0".
        out += std::to_string(std::atoi(parts[i].c_str()));
        if (i < 2)
            out += ',';
    }
    return true;
}

} // namespace

int deviceFileIndex(const std::string& name)
{
    for (const char* prefix : {"/dev/scd", "/dev/sr"}) {
        std::string p(prefix);
        if (name.compare(0, p.size(), p) == 0 && allDigits(name.substr(p.size())))
            return std::atoi(name.c_str() + p.size());
    }
    return -1;
}

std::string deviceFileOf(int index)
{
    return "/dev/scd" + std::to_string(index);
}

int resolveDrive(const std::string& name, const std::vector<Drive>& drives)
{
    int byFile = deviceFileIndex(name);
    // A numbered name is settled here: with two drives, "/dev/sr2" gives -1 and is not compared
    // with the stored paths.
    if (byFile >= 0)
        return byFile < int(drives.size()) ? byFile : -1;
    std::string rest = name;
    if (rest.compare(0, 6, "ATAPI:") == 0)
        rest = rest.substr(6);
    // cdrecord takes an IDE device path as well ("dev=/dev/hdc").
    if (rest.compare(0, 5, "/dev/") == 0) {
        for (size_t i = 0; i < drives.size(); ++i)
            if (!drives[i].device.empty() && drives[i].device == rest)
                return int(i);
        return -1;
    }
    std::string address;
    if (!normaliseAddress(rest, address))
        return -1;
    for (size_t i = 0; i < drives.size(); ++i) {
        std::string own;
        if (normaliseAddress(drives[i].address, own) && own == address)
            return int(i);
    }
    return -1;
}

} // namespace pyrelle::sim
