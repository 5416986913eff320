/*
 * Changes and measures disc contents directly in the files behind a virtual drive. One path picks
 * a byte of the last session and inverts it, looking for a file in the file system first and
 * falling back to the track list. Another copies image and audio files and then the track state
 * into a second Drive object, which it does not write to the store itself. Two readers find the
 * sample data of a WAV file and the volume size of an ISO image.
 */
#include "DiscEdit.h"

#include "IsoVolume.h"
#include "VirtualDisc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pyrelle::sim {

namespace {

// A file written by the last session (files of earlier ones are only referenced).
bool findFile(IsoVolume& volume, const IsoEntry& dir, const std::string& path, int depth, uint32_t sessionStart,
              IsoEntry& found, std::string& foundPath)
{
    // Looks at the files of a directory before going down into its subdirectories. The depth limit
    // ends the recursion on a directory tree that loops back on itself.
    std::vector<IsoEntry> entries;
    if (depth > 32 || !volume.list(dir, entries))
        return false;
    for (const IsoEntry& e : entries) {
        // Empty files are passed over because they have no byte that could be changed.
        if (!e.isDirectory && e.size > 0 && e.extent >= sessionStart) {
            found = e;
            foundPath = path + "/" + e.name;
            return true;
        }
    }
    for (const IsoEntry& e : entries)
        if (e.isDirectory && findFile(volume, e, path + "/" + e.name, depth + 1, sessionStart, found, foundPath))
            return true;
    return false;
}

bool copyFile(const std::string& from, const std::string& to, std::string& error)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno == ENOENT;  // nothing written yet: nothing to copy
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        ::close(in);
        error = "cannot write " + to + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> buf(1 << 20), zero(kBlockSize, 0);
    uint64_t offset = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // Keep the holes between sessions as holes.
        for (ssize_t p = 0; p < n; p += ssize_t(kBlockSize)) {
            size_t len = std::min<size_t>(kBlockSize, size_t(n - p));
            // A zero block is skipped, not written; the output was truncated on opening, so the
            // gap reads back as zeros.
            if (std::memcmp(buf.data() + p, zero.data(), len) != 0 && !writeAt(out, buf.data() + p, len, offset + uint64_t(p)))
                ok = false;
        }
        offset += uint64_t(n);
    }
    // Skipped zero blocks at the end would leave the copy too short, so the full length is set
    // explicitly.
    if (ok && ftruncate(out, off_t(offset)) != 0)
        ok = false;
    ::close(in);
    // Closing can still report a failed write, so its result counts too.
    ok = (::close(out) == 0) && ok;
    if (!ok)
        error = "cannot copy " + from + " to " + to;
    return ok;
}

} // namespace

bool flipByte(const SimStore& store, const Drive& drive, std::string& what, std::string& error)
{
    if (drive.blank()) {
        error = "the disc in drive " + std::to_string(drive.index) + " is blank";
        return false;
    }
    uint64_t offset;
    {
        // The inner block ends the life of the disc reader before the image is opened for writing.
        VirtualDisc disc(drive, store.imagePath(drive.index));
        IsoVolume volume(disc, drive.lastSessionStart());
        IsoEntry file;
        std::string path;
        if (volume.ok() && findFile(volume, volume.root(), "", 0, drive.lastSessionStart(), file, path)) {
            offset = uint64_t(file.extent) * kBlockSize;
            what = "first byte of " + path;
        } else {
            const Track& t = drive.tracks.back();
            // A track starting at block 1000 with 300 blocks gives block 1150. The cast comes
            // before the multiplication so that the byte offset is worked out in 64 bits.
            offset = (uint64_t(t.start) + t.length / 2) * kBlockSize;
            what = "byte at block " + std::to_string(t.start + t.length / 2);
        }
    }
    int fd = ::open(store.imagePath(drive.index).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the disc image: " + std::string(std::strerror(errno));
        return false;
    }
    unsigned char c = 0;
    bool ok = ::pread(fd, &c, 1, off_t(offset)) >= 0;
    // Inverting all the bits is certain to change the value, and a second run on the same byte
    // restores it.
    c ^= 0xFF;
    ok = ok && writeAt(fd, &c, 1, offset);
    ::close(fd);
    if (!ok)
        error = "cannot change the disc image";
    return ok;
}

bool copyDisc(const SimStore& store, const Drive& from, Drive& to, std::string& error)
{
    // Comes first because copyFile succeeds without creating anything when the source is absent,
    // which would let an old file of the target stand.
    eraseDiscFiles(store, to.index);
    if (!copyFile(store.imagePath(from.index), store.imagePath(to.index), error))
        return false;
    for (const Track& t : from.tracks)
        if (t.audio && !copyFile(store.audioPath(from.index, t.number), store.audioPath(to.index, t.number), error))
            return false;
    // The track texts travel inside the tracks; the target's medium is left as it was.
    to.tracks = from.tracks;
    to.closed = from.closed;
    to.formatted = from.formatted;
    to.formatBlocks = from.formatBlocks;
    return true;
}

bool wavDataRange(int fd, uint64_t& offset, uint64_t& size)
{
    unsigned char h[12];
    if (::pread(fd, h, 12, 0) != 12 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0)
        return false;
    uint64_t pos = 12;
    // Walks the chunk list after the 12-byte RIFF header. The limit of 64 chunks bounds the work
    // on a damaged file.
    for (int i = 0; i < 64; ++i) {
        unsigned char c[8];
        if (::pread(fd, c, 8, off_t(pos)) != 8)
            return false;
        uint64_t len = uint64_t(c[4]) | uint64_t(c[5]) << 8 | uint64_t(c[6]) << 16 | uint64_t(c[7]) << 24;
        if (std::memcmp(c, "data", 4) == 0) {
            struct stat st;
            offset = pos + 8;
            size = len;
            // Streamed WAV files may carry a bogus length; trust the file size then.
            if (fstat(fd, &st) == 0 && (len == 0 || len == 0xFFFFFFFFu || offset + len > uint64_t(st.st_size)))
                size = uint64_t(st.st_size) > offset ? uint64_t(st.st_size) - offset : 0;
            // With the data at offset 44 of a 1044-byte file and a stored length of 0, the size
            // comes out as 1000.
            return true;
        }
        // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
        pos += 8 + len + (len & 1);
    }
    return false;
}

uint32_t isoVolumeBlocks(BlockReader& reader)
{
    unsigned char b[kBlockSize];
    if (!reader.read(16, 1, b) || b[0] != 1 || std::memcmp(b + 1, "CD001", 5) != 0)
        return 0;
    // ISO 9660 stores this number in both byte orders; these four bytes are the little-endian
    // half.
    return uint32_t(b[80]) | uint32_t(b[81]) << 8 | uint32_t(b[82]) << 16 | uint32_t(b[83]) << 24;
}

} // namespace pyrelle::sim
