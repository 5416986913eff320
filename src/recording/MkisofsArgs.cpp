/*
 * Turns an ImageRequest into the argument list of the image builder, and searches a directory tree
 * for files too large for one extent. append adds the options in groups, with the input
 * directories last; it looks at the disk only for the boot image's size and the default files
 * directory. holdsLargeFile walks the tree by descriptors and remembers the directories above it,
 * so that links cannot make it loop.
 */
#include "recording/MkisofsArgs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstring>

#include "tools/Process.h"

namespace pyrelle {

// path without trailing slashes (at least one character kept) into buffer.
static const char* withoutTrailingSlashes(const char* path, char* buffer, size_t size) {
    // The copy is cut to size - 1 characters; "a//" becomes "a", "/" stays, and an empty path
    // stays empty.
    snprintf(buffer, size, "%s", path);
    size_t n = strlen(buffer);
    while (n > 1 && buffer[n - 1] == '/') buffer[--n] = '\0';
    return buffer;
}

void MkisofsArgs::append(Process& p, const ImageRequest& r) {
    p.addArgs(r.mkisofsArgs.cstr());

    if (r.bootImage.length() > 0) {
        p.addArg("-eltorito-boot");
        p.addArg("%s", r.bootImage.cstr());
        char joined[Process::ARG_SIZE * 2 + 2];
        snprintf(joined, sizeof joined, "%s/%s", r.dataDirectory.cstr(), r.bootImage.cstr());
        char path[sizeof joined];
        // The stat needs the slashes gone: a regular file named with a trailing slash is reported
        // as no directory.
        struct stat st;
        if (stat(withoutTrailingSlashes(joined, path, sizeof path), &st) == 0) {
            long long size = (long long)st.st_size;
            // The 1200, 1440 and 2880 KiB floppy images get no option, since El Torito floppy
            // emulation is the builder's default. Among the others, 10485760 bytes (10 MiB) and up
            // boot as a hard disk, and a 4 MiB image boots without emulation.
            bool floppy = size == 1228800 || size == 1474560 || size == 2949120;
            if (!floppy) p.addArg(size > 10485759 ? "-hard-disk-boot" : "-no-emul-boot");
        } else {
            p.addArg("-no-emul-boot");
        }
    }

    if (r.largeFiles) {
        // Level 3 lets xorrisofs write a file of several extents, which
        // readers of plain ISO 9660 see whole. HFS holds no such file;
        // HFS+ does, and is what xorrisofs offers.
        p.addArg("-iso-level");
        p.addArg("3");
    }
    if (r.hfs) p.addArg(r.largeFiles ? "-hfsplus" : "-hfs");
    if (r.joliet) p.addArg("-joliet");
    p.addArg("-follow-links");
    p.addArg("-full-iso9660-filenames");
    if (r.rockRidge) p.addArg("-rational-rock");
    p.addArg("-verbose");
    p.addArg("-gui");

    if (!r.imageOnTheFly) {
        p.addArg("-o");
        p.addArg("%s", r.imageFile.cstr());
    }

    // One broken-down time serves both the volume name and the publisher, so the two agree.
    struct tm t;
    localtime_r(&r.now, &t);
    char volid[80];
    if (r.volumeID.length() > 0) {
        snprintf(volid, sizeof volid, "%.32s", r.volumeID.cstr());
    } else {
        snprintf(volid, sizeof volid, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min);
    }
    // The colon separates path parts on HFS, so a name made from the time, "2031-05-04 13:07",
    // becomes "2031-05-04 13_07". A volume name given by the user is changed likewise.
    if (r.hfs) {
        for (char* c = volid; *c != '\0'; c++) {
            if (*c == ':') *c = '_';
        }
    }
    p.addArg("-volid");
    p.addArg("%.32s", volid);

    p.addArg("-p");
    p.addArg("%.128s", r.preparer.cstr());

    char stamp[80];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    // The time stands first because the text is cut at 128 characters: a long organization loses
    // its end, not the stamp.
    String publisher(stamp);
    publisher.append(", User: ")->append(r.account)->append(", Org: ")->append(r.organization);
    p.addArg("-P");
    p.addArg("%.128s", publisher.cstr());

    // The prefix takes in CD-RW too. nextWritable is above 0 only with a session to continue
    // after; -C then places the new one, and -M merges the old one's directory into it. Without -M
    // the earlier files do not show in the new session.
    if (r.nextWritable > 0 && r.mediumType.startsWith("CD-R")) {
        p.addArg("-C");
        p.addArg("%d,%d", r.lastSessionStart, r.nextWritable);
        if (!r.blankTOC && !r.hideContents) {
            p.addArg("-M");
            p.addArg("%s", r.previousSession.length() > 0 ? r.previousSession.cstr() : r.devArg.cstr());
        }
    }

    char files[Process::ARG_SIZE];
    withoutTrailingSlashes(r.defaultFilesDir.cstr(), files, sizeof files);
    struct stat st;
    if (files[0] != '\0' && stat(files, &st) == 0) p.addArg("%s", files);
    p.addArg(".");
}

// The directories from the top down to the one being read, so that a link
// back to one of them is not followed round again.
struct DirectoryPath {
    // A directory below this many levels is not read and counts as holding no large file.
    static const int DEPTH = 64;
    dev_t device[DEPTH];
    ino_t inode[DEPTH];
    int depth = 0;

    // Device and inode together identify a directory, whatever path or link led to it.
    bool holds(const struct stat& st) const {
        for (int i = 0; i < depth; i++) {
            if (device[i] == st.st_dev && inode[i] == st.st_ino) return true;
        }
        return false;
    }
};

// Depth-first, relative to each directory's descriptor (so no path grows).
static bool holdsLargeFileBelow(int directoryFd, DirectoryPath& path) {
    DIR* dir = fdopendir(directoryFd);
    if (dir == nullptr) {
        close(directoryFd);
        return false;
    }
    struct stat self;
    bool found = false;
    if (fstat(dirfd(dir), &self) != 0 || path.depth == DirectoryPath::DEPTH) {
        closedir(dir);
        return false;
    }
    path.device[path.depth] = self.st_dev;
    path.inode[path.depth] = self.st_ino;
    // Paired with the decrement after the loop, so a sibling directory sees only its true
    // ancestors.
    path.depth++;
    struct dirent* e;
    while (!found && (e = readdir(dir)) != nullptr) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        // Flag 0 follows links, so a linked file is judged by the size of its target.
        if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            // 4294967295 bytes still fit one extent; 4294967296 do not. A find ends the loops of
            // all levels.
            found = (uint64_t)st.st_size > MkisofsArgs::LARGEST_SINGLE_EXTENT;
        } else if (S_ISDIR(st.st_mode) && !path.holds(st)) {
            int child = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child >= 0) found = holdsLargeFileBelow(child, path);
        }
    }
    path.depth--;
    closedir(dir);
    return found;
}

bool MkisofsArgs::holdsLargeFile(const char* directory) {
    if (directory[0] == '\0') return false;
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirectoryPath path;
    return fd >= 0 && holdsLargeFileBelow(fd, path);
}

bool MkisofsArgs::separateStderr(const ImageRequest& r) {
    return r.imageOnTheFly && r.mediumType.startsWith("CD-R");
}

}  // namespace pyrelle
