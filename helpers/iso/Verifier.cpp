/*
 * Compares the disc with a directory tree, an image, another disc or a digest, reading in chunks
 * so that memory use does not grow with the size. What does not match goes through difference,
 * compared bytes go through progress, and finish turns the counts into the closing line and the
 * exit status. Status 2 is returned directly, without finish, when the source or the disc's file
 * system cannot be used. The counters are never reset, so one Verifier serves one comparison.
 */
#include "Verifier.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/Sha256.h"

namespace pyrelle {

namespace {

// Upper limit of one read, and the size of the buffers: 64 KiB with blocks of 2048 bytes.
constexpr uint32_t kChunkBlocks = 32;

std::string upper(std::string s)
{
    // The cast matters: toupper is undefined for negative values, which a plain char may hold for
    // bytes above 127.
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Closes the descriptor on whichever return is taken. It may hold the negative result of a failed
// open, which callers test through fd(). Copying is barred because two owners would close the same
// descriptor twice.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

} // namespace

// The clock for the rate starts here, so the time spent finding the session and reading
// directories counts too. The disc is held by reference and must outlive the Verifier.
Verifier::Verifier(BlockReader& disc, Output out)
    : disc_(disc), out_(std::move(out)), start_(std::chrono::steady_clock::now())
{
}

void Verifier::difference(const std::string& text)
{
    ++differences_;
    out_("error: " + text);
}

// Prints only when the count of whole megabytes changes, so many small files share one line and
// nothing appears before the first megabyte. The rate is the average since construction: 10 MB
// after 2 seconds gives 10485760 / 1024 / 2 = 5120 kB/s. Below a millisecond it is given as 0
// rather than divided by almost nothing.
void Verifier::progress(uint64_t bytes)
{
    compared_ += bytes;
    uint64_t mb = compared_ >> 20;
    if (mb == reportedMB_)
        return;
    reportedMB_ = mb;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    uint64_t rate = seconds > 0.001 ? uint64_t(double(compared_) / 1024.0 / seconds) : 0;
    out_(std::to_string(mb) + " MB, " + std::to_string(rate) + " kB/s");
}

// The text in what is used only on success, so a caller that has just recorded a difference may
// pass an empty one.
int Verifier::finish(const std::string& what)
{
    if (differences_ > 0) {
        out_("verify failed: " + std::to_string(differences_) + " difference" + (differences_ == 1 ? "" : "s"));
        return 1;
    }
    out_("verify OK: " + what + ", " + std::to_string(compared_ >> 20) + " MB compared");
    return 0;
}

int Verifier::compareTree(const std::string& dir)
{
    uint32_t start = disc_.lastSessionStart();
    IsoVolume volume(disc_, start);
    if (!volume.ok()) {
        out_("cannot read the file system of the last session (block " + std::to_string(start)
             + "): " + volume.error());
        return 2;
    }
    // Must be set before walk, which uses it to choose how names are matched: plain ISO names
    // without regard to case, Joliet and Rock Ridge names exactly.
    plainNames_ = volume.names() == IsoNames::Plain;
    walk(volume, dir, volume.root(), "");
    return finish(std::to_string(files_) + " files");
}

// Goes down both trees together, led by the names in the source; entries that exist only on the
// disc are not looked at. A problem with one entry is counted and the walk goes on with the next.
// rel is empty for the root, so names in messages start with a slash.
void Verifier::walk(IsoVolume& volume, const std::string& srcPath, const IsoEntry& dir, const std::string& rel)
{
    std::vector<IsoEntry> entries;
    if (!volume.list(dir, entries)) {
        difference("cannot read directory " + (rel.empty() ? std::string("/") : rel) + " on the disc: " + volume.error());
        return;
    }
    std::map<std::string, IsoEntry> onDisc;
    // emplace keeps the first entry when two names give the same key.
    for (const IsoEntry& e : entries)
        onDisc.emplace(plainNames_ ? upper(e.name) : e.name, e);

    DIR* d = opendir(srcPath.c_str());
    if (!d) {
        difference("cannot read source directory " + srcPath);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
            names.emplace_back(de->d_name);
    }
    // Closed before the recursion below, so a deep tree does not hold one open directory per
    // level.
    closedir(d);
    // readdir gives no fixed order; sorting keeps the report the same from run to run.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        std::string path = srcPath + "/" + name;
        std::string relName = rel + "/" + name;
        struct stat st;
        // Links are followed, as the image was made with -follow-links.
        if (stat(path.c_str(), &st) != 0) {
            difference("cannot examine source " + relName);
            continue;
        }
        // Sockets, pipes and device files are passed over and not counted as files.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            continue;
        auto it = onDisc.find(plainNames_ ? upper(name) : name);
        if (S_ISDIR(st.st_mode)) {
            if (it == onDisc.end())
                difference("directory " + relName + " is missing on the disc");
            else if (!it->second.isDirectory)
                difference(relName + " is not a directory on the disc");
            else
                walk(volume, path, it->second, relName);
        } else {
            ++files_;
            // The cheap checks come first: contents are read only when the sizes agree, which
            // compareFile relies on to find enough source bytes for the extents.
            if (it == onDisc.end())
                difference("file " + relName + " is missing on the disc");
            else if (it->second.isDirectory)
                difference(relName + " is a directory on the disc");
            else if (it->second.size != uint64_t(st.st_size))
                difference("size of " + relName + " differs: " + std::to_string(it->second.size)
                           + " bytes on the disc, " + std::to_string(st.st_size) + " in the source");
            else
                compareFile(path, it->second, relName);
        }
    }
}

// Reads the source straight through without seeking, so the extents must come in the order of the
// file's bytes. Stops at the first difference, giving at most one error per file. An empty extent
// causes no read.
void Verifier::compareFile(const std::string& srcPath, const IsoEntry& entry, const std::string& rel)
{
    FileCloser file(::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) {
        difference("cannot read source " + rel);
        return;
    }
    std::vector<unsigned char> src(size_t(kChunkBlocks) * kBlockSize), onDisc(src.size());
    uint64_t offset = 0;  // in the file
    for (const IsoExtent& extent : entry.extents) {
        for (uint64_t within = 0; within < extent.size;) {
            uint64_t len = std::min<uint64_t>(src.size(), extent.size - within);
            // Rounded up, as the disc is read in whole blocks. With 2048-byte blocks, an extent of
            // 70000 bytes is read as 65536 bytes in 32 blocks, then 4464 bytes in 3 blocks
            // starting at block 32 of the extent. Only len bytes are compared, leaving out the
            // rest of the last block.
            uint32_t blocks = uint32_t((len + kBlockSize - 1) / kBlockSize);
            if (!disc_.read(extent.block + uint32_t(within / kBlockSize), blocks, onDisc.data())) {
                difference("cannot read " + rel + " on the disc: " + disc_.lastError());
                return;
            }
            if (readFull(file.fd(), src.data(), size_t(len)) != ssize_t(len)) {
                difference("cannot read source " + rel);
                return;
            }
            if (std::memcmp(src.data(), onDisc.data(), size_t(len)) != 0) {
                size_t i = 0;
                // Needs no bound: memcmp has just found a differing byte within len.
                while (src[i] == onDisc[i])
                    ++i;
                difference(rel + " differs at byte " + std::to_string(offset + i));
                return;
            }
            // within starts again at 0 for each extent and locates the disc block; offset runs on
            // across extents and gives the byte reported.
            within += len;
            offset += len;
            progress(len);
        }
    }
}

int Verifier::compareDigest(uint64_t bytes, const std::string& sha256, long at)
{
    uint32_t start = at >= 0 ? uint32_t(at) : disc_.lastSessionStart();
    std::vector<unsigned char> onDisc(size_t(kChunkBlocks) * kBlockSize);
    Sha256 sum;
    for (uint64_t offset = 0; offset < bytes;) {
        uint64_t len = std::min<uint64_t>(onDisc.size(), bytes - offset);
        uint32_t blocks = uint32_t((len + kBlockSize - 1) / kBlockSize);
        uint32_t first = start + uint32_t(offset / kBlockSize);
        if (!disc_.read(first, blocks, onDisc.data())) {
            difference("cannot read block " + std::to_string(first) + " of the disc: " + disc_.lastError());
            // An unreadable disc counts as a difference here, so this returns 1, not 2.
            return finish("");
        }
        // Only len bytes enter the sum; what follows them in the last block would change the
        // digest.
        sum.update(onDisc.data(), size_t(len));
        offset += len;
        progress(len);
    }
    std::string found = sum.hex();
    if (found != sha256)
        difference("the " + std::to_string(bytes) + " bytes from block " + std::to_string(start) + " have SHA-256 "
                   + found + ", the receipt says " + sha256);
    return finish("receipt's " + std::to_string(bytes) + " bytes");
}

// Block 0 of the image is matched with the first block of the last session. A read failure on the
// disc counts as a difference and ends the loop, while one in the image returns 2, even after
// differences were listed.
int Verifier::compareImage(const std::string& file)
{
    FileCloser image(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (image.fd() < 0 || fstat(image.fd(), &st) != 0) {
        out_("cannot read image " + file);
        return 2;
    }
    uint32_t start = disc_.lastSessionStart();
    uint64_t size = uint64_t(st.st_size);
    std::vector<unsigned char> src(size_t(kChunkBlocks) * kBlockSize), onDisc(src.size());
    for (uint64_t offset = 0; offset < size;) {
        uint64_t len = std::min<uint64_t>(src.size(), size - offset);
        uint32_t blocks = uint32_t((len + kBlockSize - 1) / kBlockSize);
        uint32_t first = uint32_t(offset / kBlockSize);
        if (!disc_.read(start + first, blocks, onDisc.data())) {
            difference("cannot read block " + std::to_string(start + first) + " of the disc: " + disc_.lastError());
            break;
        }
        if (readFull(image.fd(), src.data(), size_t(len)) != ssize_t(len)) {
            out_("cannot read image " + file);
            return 2;
        }
        for (uint32_t b = 0; b < blocks; ++b) {
            size_t from = size_t(b) * kBlockSize;
            // The image may end inside a block: with 2048-byte blocks and 5000 bytes left, the
            // third block starts at 4096 and only 904 bytes are compared.
            size_t n = std::min<size_t>(kBlockSize, size_t(len) - from);
            if (std::memcmp(src.data() + from, onDisc.data() + from, n) == 0)
                continue;
            // Past the limit, differences are still counted but no longer printed, so the total in
            // finish stays complete. With 130 differing blocks, 100 are listed and the line after
            // the loop reports 30 more.
            if (differences_ < kMaxBlockErrors)
                difference("block " + std::to_string(first + b) + " of the image differs from disc block "
                           + std::to_string(start + first + b));
            else
                ++differences_;
        }
        offset += len;
        progress(len);
    }
    if (differences_ > kMaxBlockErrors)
        out_("error: " + std::to_string(differences_ - kMaxBlockErrors) + " further differing blocks not listed");
    return finish("image of " + std::to_string((size + kBlockSize - 1) / kBlockSize) + " blocks");
}

// The source is read from its block 0 and the copy from the start of its last session. The length
// comes from the source's own volume descriptor, so blocks beyond the file system are not
// compared.
int Verifier::compareDevice(BlockReader& source)
{
    unsigned char pvd[kBlockSize];
    if (!source.read(16, 1, pvd) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) {
        out_("cannot find an ISO 9660 file system on the source disc");
        return 2;
    }
    // The volume size in blocks, lowest byte first: bytes 0, 16, 0, 0 give 4096. Widening before
    // the shift keeps a high top byte from overflowing a signed int.
    uint32_t blocks = uint32_t(pvd[80]) | uint32_t(pvd[81]) << 8 | uint32_t(pvd[82]) << 16 | uint32_t(pvd[83]) << 24;
    uint32_t start = disc_.lastSessionStart();
    std::vector<unsigned char> src(size_t(kChunkBlocks) * kBlockSize), onDisc(src.size());
    for (uint32_t b = 0; b < blocks;) {
        uint32_t n = std::min(kChunkBlocks, blocks - b);
        if (!source.read(b, n, src.data())) {
            out_("cannot read the source disc: " + source.lastError());
            return 2;
        }
        if (!disc_.read(start + b, n, onDisc.data())) {
            difference("cannot read block " + std::to_string(start + b) + " of the copy: " + disc_.lastError());
            break;
        }
        for (uint32_t i = 0; i < n; ++i) {
            // Whole blocks are compared, since the length is counted in blocks and no partial one
            // can occur.
            if (std::memcmp(src.data() + size_t(i) * kBlockSize, onDisc.data() + size_t(i) * kBlockSize, kBlockSize) == 0)
                continue;
            if (differences_ < kMaxBlockErrors)
                difference("block " + std::to_string(b + i) + " of the copy differs");
            else
                ++differences_;
        }
        b += n;
        progress(uint64_t(n) * kBlockSize);
    }
    if (differences_ > kMaxBlockErrors)
        out_("error: " + std::to_string(differences_ - kMaxBlockErrors) + " further differing blocks not listed");
    return finish("copy of " + std::to_string(blocks) + " blocks");
}

} // namespace pyrelle
