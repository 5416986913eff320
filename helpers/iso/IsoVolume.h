#pragma once
// Reader of one ISO 9660 session: its primary volume descriptor and its
// directory tree, with Rock Ridge names where present, else Joliet names,
// else the plain ISO names. Extents are absolute disc blocks, as mkisofs -C
// writes them for later sessions.
#include "BlockReader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pyrelle {

struct IsoExtent {
    uint32_t block = 0;
    uint64_t size = 0;     // bytes
};

struct IsoEntry {
    std::string name;
    bool isDirectory = false;
    uint32_t extent = 0;   // first block
    uint64_t size = 0;     // bytes, of all extents
    // A file larger than 4 GiB - 1 is several extents, in the order of its
    // bytes and not necessarily adjacent; one extent otherwise.
    std::vector<IsoExtent> extents;
};

enum class IsoNames { Plain, Joliet, RockRidge };

class IsoVolume {
public:
    // Reads the volume descriptors at sessionStart + 16; check ok() afterwards.
    IsoVolume(BlockReader& reader, uint32_t sessionStart);

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    IsoNames names() const { return names_; }
    const std::string& preparer() const { return preparer_; }
    const std::string& volumeId() const { return volumeId_; }
    uint32_t volumeBlocks() const { return volumeBlocks_; }
    const IsoEntry& root() const { return root_; }

    // Entries of a directory without "." and ".."; false when unreadable.
    bool list(const IsoEntry& dir, std::vector<IsoEntry>& out);

    // Trimmed text of a descriptor field (a-characters padded with blanks).
    static std::string fieldText(const unsigned char* p, size_t len);

private:
    bool parseRecord(const unsigned char* rec, size_t len, IsoEntry& entry, bool& relocated);
    bool readSystemUse(const unsigned char* su, size_t len, std::string& nm, bool& hasNm, uint32_t& childLink,
                       bool& relocated, int depth);
    bool hasRockRidge(const IsoEntry& root);

    BlockReader& reader_;
    bool ok_ = false;
    std::string error_;
    IsoNames names_ = IsoNames::Plain;
    std::string preparer_;
    std::string volumeId_;
    uint32_t volumeBlocks_ = 0;
    IsoEntry root_;
    size_t suspSkip_ = 0;
};

// Reads the primary volume descriptor at block + 16 and gives its preparer text.
bool readPreparer(BlockReader& reader, uint32_t block, std::string& preparer, std::string& error);

} // namespace pyrelle
