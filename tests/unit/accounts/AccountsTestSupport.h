#pragma once
// The accounts file of these tests is the one the configuration names: the
// configuration lives in a directory of the build tree per test executable.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/Accounts.h"
#include "base/Exception.h"
#include "config/Config.h"

namespace pyrelle {

inline std::string accountsFile() { return config.getAccountsPath().cstr(); }

inline std::string configDir() { return config.getConfigDir().cstr(); }

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The message of the Exception* that f throws, or "" when it returns.
inline std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (Exception* e) {
        std::string m = e->message.cstr();
        delete e;
        return m;
    }
    return "";
}

// Names in dir that a rewrite may have left behind (temporary files).
inline std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, prefix.size(), prefix) == 0 && n != prefix) found.push_back(n);
    }
    closedir(d);
    return found;
}

}  // namespace pyrelle
