/*
 * Keeps a path in one normal form, derives its parent on demand and creates its directories. Both
 * constructors strip trailing slashes first, and getParent relies on that to find the last
 * component.
 */
#include "base/File.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

namespace pyrelle {

namespace {

void stripTrailingSlashes(String& path) {
    int32_t n = path.length();
    while (n > 1 && path.charAt(n - 1) == '/') n--;
    if (n != path.length()) path.take(path.substring(0, n));
}

}  // namespace

File::File(const String& p) : path(p), parent(nullptr) { stripTrailingSlashes(path); }

File::File(const char* p) : path(p), parent(nullptr) { stripTrailingSlashes(path); }

File::~File() { delete parent; }

const String& File::getParent() {
    if (parent == nullptr) {
        int32_t slash = path.lastIndexOf("/");
        // "/a/b" gives "/a"; a slash at index 0, as in "/a", gives "/".
        parent = slash > 0 ? path.substring(0, slash) : new String("/");
    }
    return *parent;
}

bool File::mkdirs() {
    std::string p(path.cstr());
    if (p.empty()) return false;
    for (size_t i = 1; i <= p.size(); i++) {
        // A prefix ends before each slash and at the end of the path: "/a/b" tries "/a" at i = 2
        // and "/a/b" at i = 4.
        if (i < p.size() && p[i] != '/') continue;
        if (p[i - 1] == '/') continue;  // empty component of "a//b"
        std::string prefix = p.substr(0, i);
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        // EEXIST is accepted because another process may create the directory after the stat.
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace pyrelle
