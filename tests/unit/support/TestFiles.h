#pragma once
// File helpers shared by the unit tests: whole-file reads and writes, what a
// name on disk is, scratch directories, and the message of a thrown
// Exception*.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/Exception.h"

namespace pyrelle {

// The whole file as bytes; ifMissing when it cannot be opened.
inline std::string readText(const std::string& path, const std::string& ifMissing = "") {
    std::ifstream in(path, std::ios::binary);
    if (!in) return ifMissing;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file with the bytes given; a file that cannot be written
// fails the test, since what follows would test nothing.
inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
        return;
    }
    out << text;
}

// The name is there (a dangling link counts).
inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The size of the file, -1 when there is none.
inline int64_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// Removes path and, for a directory, all below it; links are removed, never
// followed.
inline void removeTree(const std::string& path) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") removeTree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A fresh directory "<prefix>-XXXXXX" in the test's temporary directory
// (TEST_TMPDIR or TMPDIR, else /tmp); "" when none can be made.
inline std::string makeTempDir(const std::string& prefix = "pyrelle-test") {
    std::string pattern = ::testing::TempDir() + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    return pattern;
}

// A temporary directory that lives as long as the object, with all it holds.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "pyrelle-test") : path(makeTempDir(prefix)) {
        if (path.empty()) ADD_FAILURE() << "cannot make a temporary directory for " << prefix;
    }
    ~ScratchDir() { removeTree(path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }

    const std::string path;
};

// Runs f and returns the message of the Exception* it throws, "" when it
// returns.
template <typename F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (Exception* e) {
        std::string m = e->message.cstr();
        delete e;
        return m;
    }
    return "";
}

}  // namespace pyrelle
