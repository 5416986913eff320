#pragma once
// The accounts file of these tests is the one the configuration names: the
// configuration lives in a directory of the build tree per test executable.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestFiles.h"
#include "accounts/Accounts.h"
#include "config/Config.h"

namespace pyrelle {

inline std::string accountsFile() { return config.getAccountsPath().cstr(); }

inline std::string configDir() { return config.getConfigDir().cstr(); }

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
