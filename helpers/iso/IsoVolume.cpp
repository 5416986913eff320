/*
 * Reads the directory tree of an ISO 9660 session through a BlockReader. The constructor scans the
 * volume descriptors, takes the root directory and settles which kind of names to use: Rock Ridge
 * before Joliet before plain. That choice, kept in names_ together with suspSkip_, steers how
 * parseRecord decodes each record afterwards. list reads one directory, turns its records into
 * entries and joins the extents of a file. readPreparer works without a volume object and fetches
 * just one field.
 */
#include "IsoVolume.h"

#include <cstring>

namespace pyrelle {

namespace {

// ISO 9660 stores many numbers twice, little-endian first; callers point at that first half.
uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool isDescriptor(const unsigned char* b, int type)
{
    return b[0] == type && std::memcmp(b + 1, "CD001", 5) == 0;
}

// Three bytes suffice because the callers pass 16-bit units. 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Joliet names are 16-bit big-endian units; an odd last byte is dropped.
std::string jolietName(const unsigned char* p, size_t len)
{
    std::string out;
    for (size_t i = 0; i + 1 < len; i += 2)
        appendUtf8(out, uint32_t(p[i]) << 8 | p[i + 1]);
    return out;
}

// "NAME.EXT;1" becomes "NAME.EXT"; a name without extension loses its dot.
std::string stripVersion(std::string name)
{
    size_t semi = name.find(';');
    if (semi != std::string::npos)
        name.erase(semi);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

} // namespace

// Descriptor fields have a fixed width, so padding is cut from the end only and inner blanks stay.
std::string IsoVolume::fieldText(const unsigned char* p, size_t len)
{
    std::string s(reinterpret_cast<const char*>(p), len);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

IsoVolume::IsoVolume(BlockReader& reader, uint32_t sessionStart) : reader_(reader)
{
    unsigned char block[kBlockSize];
    IsoEntry jolietRoot;
    bool havePrimary = false, haveJoliet = false;
    // Descriptors begin 16 blocks into the session. The bound ends the scan on a disc that lacks
    // the terminator, type 255.
    for (uint32_t i = 0; i < 64; ++i) {
        if (!reader_.read(sessionStart + 16 + i, 1, block)) {
            error_ = reader_.lastError();
            return;
        }
        if (std::memcmp(block + 1, "CD001", 5) != 0)
            break;
        if (block[0] == 255)
            break;
        bool relocated = false;
        if (block[0] == 1 && !havePrimary) {
            havePrimary = true;
            volumeId_ = fieldText(block + 40, 32);
            volumeBlocks_ = le32(block + 80);
            preparer_ = fieldText(block + 446, 128);
            if (!parseRecord(block + 156, 34, root_, relocated)) {
                error_ = "bad root directory record";
                return;
            }
        } else if (block[0] == 2 && !haveJoliet && block[88] == 0x25 && block[89] == 0x2F
                   && (block[90] == 0x40 || block[90] == 0x43 || block[90] == 0x45)) {
            names_ = IsoNames::Joliet;  // used only to parse the root record below
            haveJoliet = parseRecord(block + 156, 34, jolietRoot, relocated);
            names_ = IsoNames::Plain;
        }
    }
    if (!havePrimary) {
        error_ = "no ISO 9660 primary volume descriptor at block " + std::to_string(sessionStart + 16);
        return;
    }
    root_.isDirectory = true;
    // Must be asked with the primary root, before Joliet may replace it, since Rock Ridge entries
    // are looked for in that tree.
    if (hasRockRidge(root_)) {
        names_ = IsoNames::RockRidge;
    } else if (haveJoliet) {
        names_ = IsoNames::Joliet;
        root_ = jolietRoot;
        root_.isDirectory = true;
    }
    // Reached only when a usable root was found; each failure above returns earlier.
    ok_ = true;
}

bool IsoVolume::hasRockRidge(const IsoEntry& root)
{
    unsigned char block[kBlockSize];
    if (!reader_.read(root.extent, 1, block))
        return false;
    // The "." record of the root carries the SUSP "SP" entry and, with Rock
    // Ridge, an "ER" or "RR"/"PX" entry.
    size_t len = block[0];
    if (len < 34 || len > kBlockSize)
        return false;
    size_t nameLen = block[32];
    // The system use area starts at an even offset: a name of 1 byte gives 34, one of 4 bytes
    // gives 38 with its pad byte.
    size_t su = 33 + nameLen + ((nameLen % 2 == 0) ? 1 : 0);
    if (su + 7 > len || block[su] != 'S' || block[su + 1] != 'P' || block[su + 4] != 0xBE || block[su + 5] != 0xEF)
        return false;
    // The SP entry tells how many bytes to skip before the system use entries of the other
    // records.
    suspSkip_ = block[su + 6];
    for (size_t p = su; p + 4 <= len;) {
        size_t l = block[p + 2];
        // Shorter than its own header, an entry is invalid, and a length of 0 would keep the loop
        // in place.
        if (l < 4)
            break;
        if ((block[p] == 'E' && block[p + 1] == 'R') || (block[p] == 'R' && block[p + 1] == 'R')
            || (block[p] == 'P' && block[p + 1] == 'X'))
            return true;
        p += l;
    }
    return false;
}

bool IsoVolume::readSystemUse(const unsigned char* su, size_t len, std::string& nm, bool& hasNm, uint32_t& childLink,
                              bool& relocated, int depth)
{
    for (size_t p = 0; p + 4 <= len;) {
        const unsigned char* e = su + p;
        size_t l = e[2];
        // An entry reaching past the area ends the walk, so the fields read below lie inside it.
        if (l < 4 || p + l > len)
            break;
        if (e[0] == 'N' && e[1] == 'M' && l >= 5) {
            if (!(e[4] & 0x06)) {  // not "." or ".."
                // Appended, because a long name may be split over several NM entries, also across
                // a continuation area.
                nm.append(reinterpret_cast<const char*>(e + 5), l - 5);
                hasNm = true;
            }
        } else if (e[0] == 'C' && e[1] == 'L' && l >= 12) {
            childLink = le32(e + 4);
        } else if (e[0] == 'R' && e[1] == 'E') {
            relocated = true;
        } else if (e[0] == 'C' && e[1] == 'E' && l >= 28 && depth < 8) {
            uint32_t block = le32(e + 4), offset = le32(e + 12), length = le32(e + 20);
            // The offset is tested first, so the subtraction cannot wrap. The depth limit above
            // ends chains of continuations that point back to themselves.
            if (offset < kBlockSize && length <= kBlockSize - offset) {
                unsigned char area[kBlockSize];
                if (reader_.read(block, 1, area))
                    readSystemUse(area + offset, length, nm, hasNm, childLink, relocated, depth + 1);
            }
        } else if (e[0] == 'S' && e[1] == 'T') {
            break;
        }
        p += l;
    }
    return true;
}

bool IsoVolume::parseRecord(const unsigned char* rec, size_t len, IsoEntry& entry, bool& relocated)
{
    // A record has 33 fixed bytes and at least one byte of name.
    if (len < 34 || rec[0] < 34 || rec[0] > len)
        return false;
    size_t recLen = rec[0];
    size_t nameLen = rec[32];
    if (33 + nameLen > recLen)
        return false;
    // The extended attribute blocks come before the data: extent 500 with 2 such blocks means data
    // from block 502.
    entry.extent = le32(rec + 2) + rec[1];
    entry.size = le32(rec + 10);
    entry.isDirectory = (rec[25] & 0x02) != 0;
    const unsigned char* name = rec + 33;
    if (names_ == IsoNames::Joliet)
        entry.name = stripVersion(jolietName(name, nameLen));
    else
        entry.name = stripVersion(std::string(reinterpret_cast<const char*>(name), nameLen));
    if (names_ == IsoNames::RockRidge) {
        size_t su = 33 + nameLen + ((nameLen % 2 == 0) ? 1 : 0) + suspSkip_;
        std::string nm;
        bool hasNm = false;
        uint32_t childLink = 0;
        if (su < recLen)
            readSystemUse(rec + su, recLen - su, nm, hasNm, childLink, relocated, 0);
        if (hasNm)
            entry.name = nm;
        if (childLink) {
            // A directory moved away because of the depth limit: follow the link.
            unsigned char block[kBlockSize];
            // The first record of the linked block is the directory's own "." entry, which gives
            // its true extent and size.
            if (!reader_.read(childLink, 1, block) || block[0] < 34)
                return false;
            entry.extent = le32(block + 2) + block[1];
            entry.size = le32(block + 10);
            entry.isDirectory = true;
        }
    }
    return true;
}

bool IsoVolume::list(const IsoEntry& dir, std::vector<IsoEntry>& out)
{
    out.clear();
    if (!dir.isDirectory)
        return false;
    // Rounded up to whole blocks: 5000 bytes need 3.
    uint32_t blocks = uint32_t((dir.size + kBlockSize - 1) / kBlockSize);
    // Limits the buffer to 128 MiB before it is allocated, as the size comes from the disc.
    if (blocks > 65536) {
        error_ = "directory too large";
        return false;
    }
    std::vector<unsigned char> data(size_t(blocks) * kBlockSize);
    if (blocks && !reader_.read(dir.extent, blocks, data.data())) {
        error_ = reader_.lastError();
        return false;
    }
    bool lastWasMulti = false;
    for (size_t pos = 0; pos < data.size();) {
        size_t recLen = data[pos];
        if (recLen == 0) {
            // Records never cross a block boundary: continue in the next block.
            pos = (pos / kBlockSize + 1) * kBlockSize;
            continue;
        }
        size_t inBlock = kBlockSize - pos % kBlockSize;
        if (recLen < 34 || recLen > inBlock)
            break;
        const unsigned char* rec = data.data() + pos;
        pos += recLen;
        if (rec[32] == 1 && (rec[33] == 0 || rec[33] == 1))
            continue;  // "." and ".."
        IsoEntry entry;
        bool relocated = false;
        // A relocated directory is left out here because it is listed at its original place
        // through the child link.
        if (!parseRecord(rec, recLen, entry, relocated) || relocated)
            continue;
        // A file of several extents: the records before the last carry the flag.
        bool continues = lastWasMulti && !out.empty() && out.back().name == entry.name;
        // Updated only after continues was computed, which needs the flag of the previous record.
        lastWasMulti = (rec[25] & 0x80) != 0;
        if (continues) {
            // Records of 4096 and 500 bytes become one entry of 4596 bytes with two extents, in
            // disc order.
            out.back().size += entry.size;
            out.back().extents.push_back({entry.extent, entry.size});
            continue;
        }
        entry.extents.assign(1, {entry.extent, entry.size});
        out.push_back(entry);
    }
    return true;
}

// Here block is the start of the session, and the primary descriptor has to be the first one, 16
// blocks on.
bool readPreparer(BlockReader& reader, uint32_t block, std::string& preparer, std::string& error)
{
    unsigned char buf[kBlockSize];
    if (!reader.read(block + 16, 1, buf)) {
        error = reader.lastError();
        return false;
    }
    if (!isDescriptor(buf, 1)) {
        error = "no ISO 9660 primary volume descriptor at block " + std::to_string(block + 16);
        return false;
    }
    preparer = IsoVolume::fieldText(buf + 446, 128);
    return true;
}

} // namespace pyrelle
