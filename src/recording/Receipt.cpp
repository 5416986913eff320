/*
 * Builds a burn's receipt from two sources, a directory tree summed file by file and a line
 * printed by the summing helper, and writes it out as JSON or as a short text. addTree opens the
 * top directory and lets walk recurse, which appends entries and clears manifestComplete whenever
 * something is left unread. The line parsers check a whole line before they store anything, so a
 * refused line leaves the receipt as it was.
 */
#include "recording/Receipt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/JsonWriter.h"
#include "base/Sha256.h"

namespace pyrelle {

namespace {

// The directories from the top down to the one being read.
struct Ancestors {
    std::vector<std::pair<dev_t, ino_t>> dirs;
    // Only the chain above is searched, not every directory seen: a directory linked from two
    // places is listed under both paths, while a link to its own ancestor ends there.
    bool holds(const struct stat& st) const {
        return std::find(dirs.begin(), dirs.end(), std::make_pair(st.st_dev, st.st_ino)) != dirs.end();
    }
};

// Bounds the recursion and the descriptors held open, one for each level; a deeper directory is
// left out and makes the manifest incomplete.
const size_t MAX_DEPTH = 256;

// Takes over dirFd and closes it on every way out. prefix is "" at the top, so that a file there
// becomes "/name". A null stop means the walk cannot be ended early.
void walk(int dirFd, const std::string& prefix, Ancestors& up, Receipt& r, const std::atomic<bool>* stop) {
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        r.manifestComplete = false;
        return;
    }
    struct stat self;
    if (fstat(dirfd(dir), &self) != 0 || up.dirs.size() >= MAX_DEPTH) {
        closedir(dir);
        r.manifestComplete = false;
        return;
    }
    up.dirs.emplace_back(self.st_dev, self.st_ino);
    struct dirent* e;
    while ((e = readdir(dir)) != nullptr) {
        // Each level tests stop again after its child returns, so the whole recursion unwinds and
        // still closes its directories.
        if (stop != nullptr && stop->load()) {
            r.manifestComplete = false;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = prefix + "/" + e->d_name;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0) {
            r.manifestComplete = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Not marked incomplete: the directory is already being read further up.
            if (up.holds(st)) continue;
            int child = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child < 0) {
                r.manifestComplete = false;
                continue;
            }
            walk(child, path, up, r, stop);
        } else if (S_ISREG(st.st_mode)) {
            int fd = openat(dirfd(dir), e->d_name, O_RDONLY | O_CLOEXEC);
            Receipt::Entry entry;
            entry.path = path;
            entry.size = (uint64_t)st.st_size;
            bool summed = fd >= 0 && Sha256::ofDescriptor(fd, entry.size, entry.sha256);
            if (fd >= 0) close(fd);
            // An entry goes in only with its checksum. Sockets, pipes and devices come to neither
            // branch and do not count as missing.
            if (summed) {
                r.files.push_back(entry);
            } else {
                r.manifestComplete = false;
            }
        }
    }
    up.dirs.pop_back();
    closedir(dir);
}

// Looks at 64 characters and takes lower case only; the caller checks that nothing follows them.
bool isHexDigest(const char* p) {
    for (int i = 0; i < 64; i++) {
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
    }
    return true;
}

}  // namespace

void Receipt::addTree(const char* dir, const std::atomic<bool>* stop) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        manifestComplete = false;
        return;
    }
    Ancestors up;
    walk(fd, "", up, *this, stop);
    // Sorts the entries of earlier calls as well, so several trees end up in one order; equal
    // paths from two trees both stay.
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

bool Receipt::setImageFromLine(const char* line) {
    const char* p = line;
    // Digits as the helper prints them: no sign, no leading zero.
    if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] != ' ')) return false;
    uint64_t bytes = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        uint64_t digit = (uint64_t)(*p - '0');
        // Tested before multiplying, so that the product cannot wrap: after 1844674407370955161 a
        // 5 still fits 64 bits and a 6 is refused.
        if (bytes > (UINT64_MAX - digit) / 10) return false;
        bytes = bytes * 10 + digit;
    }
    if (*p++ != ' ' || strlen(p) != 64 || !isHexDigest(p)) return false;
    imageBytes = bytes;
    imageSha256 = p;
    hasImage = true;
    return true;
}

bool Receipt::setSessionImageFromLine(const char* line) {
    // The block is the last word, and what stands before it must be a full image line. Without a
    // block the last word is the digest, which fails here by a letter, a leading zero or its size.
    const char* last = strrchr(line, ' ');
    if (last == nullptr || last[1] < '0' || last[1] > '9' || (last[1] == '0' && last[2] != '\0')) return false;
    int64_t block = 0;
    for (const char* p = last + 1; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
        block = block * 10 + (*p - '0');
        // Checked at every digit, so block cannot outgrow its 64 bits however long the word is.
        if (block > INT32_MAX) return false;
    }
    // Parsed into a receipt of its own, so that this one stays untouched when the line is refused.
    Receipt taken;
    if (!taken.setImageFromLine(std::string(line, (size_t)(last - line)).c_str())) return false;
    hasImage = true;
    imageBytes = taken.imageBytes;
    imageSha256 = taken.imageSha256;
    startBlock = (int32_t)block;
    return true;
}

void Receipt::json(JsonWriter& w, const std::string& id, bool withFiles) const {
    w.beginObject().key("api").value(1).key("id").value(id).key("kind").value(kind).key("medium").value(medium);
    w.key("image");
    if (hasImage) {
        w.beginObject().key("bytes").value((int64_t)imageBytes).key("sha256").value(imageSha256);
        w.key("startBlock").value(startBlock).endObject();
    } else {
        w.null();
    }
    // The total is made from files even when the list itself is withheld.
    uint64_t bytes = 0;
    for (const Entry& e : files) bytes += e.size;
    w.key("fileCount").value((int64_t)files.size()).key("fileBytes").value((int64_t)bytes);
    w.key("complete").value(manifestComplete).key("files");
    if (withFiles) {
        w.beginArray();
        for (const Entry& e : files) {
            w.beginObject().key("path").value(e.path).key("size").value((int64_t)e.size);
            w.key("sha256").value(e.sha256).endObject();
        }
        w.endArray();
    } else {
        w.null();
    }
    w.endObject();
}

std::string Receipt::summary() const {
    // Large enough: two 20-digit numbers, a 64-digit sum and the words come to under 140
    // characters.
    char text[200];
    if (hasImage) {
        snprintf(text, sizeof text, "image %" PRIu64 " bytes, sha256 %s; %zu files", imageBytes,
                 imageSha256.c_str(), files.size());
    } else {
        snprintf(text, sizeof text, "image not summed; %zu files", files.size());
    }
    return text;
}

}  // namespace pyrelle
