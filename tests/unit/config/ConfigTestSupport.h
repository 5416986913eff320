#pragma once
// A scratch directory per test with its own configuration files and its own
// passwd/group files, so tests never read the system's.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "../devices/FakeTools.h"

namespace pyrelle {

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
    return stat(path.c_str(), &st) == 0;
}

inline void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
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

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "pyrelle-config-XXXXXX";
        std::unique_ptr<char[]> buf(new char[pattern.size() + 1]);
        snprintf(buf.get(), pattern.size() + 1, "%s", pattern.c_str());
        ASSERT_NE(mkdtemp(buf.get()), nullptr);
        dir = buf.get();
        mainPath = dir + "/config";
        rootPath = mainPath + "-root";
        // The test's own identity, so that reload's identity check can pass.
        uid = (int)geteuid();
        gid = (int)getegid();
        writeText(dir + "/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                   "tester:x:" + std::to_string(uid) + ":" + std::to_string(gid) +
                                       "::/home/tester:/bin/sh\n"
                                   "alice:x:1234:1234:Alice:/home/alice:/bin/sh\n"
                                   "alicex:x:1235:1234::/:/bin/sh\n"
                                   "bob::1236:100:::\n");
        writeText(dir + "/group", "root:x:0:\n"
                                  "testers:x:" + std::to_string(gid) + ":\n"
                                  "staff:x:50:alice,bob\n"
                                  "wheel::10:\n");
        Config::setUserFiles(strdup_((dir + "/passwd").c_str()), strdup_((dir + "/group").c_str()));
    }

    void TearDown() override {
        cfg.reset();
        Config::setUserFiles("/etc/passwd", "/etc/group");
        for (char* p : kept) free(p);
        removeTree(dir);
    }

    // A fresh Config on the main file text given (and a root file if any).
    Config& load(const std::string& mainText, const char* rootText = nullptr) {
        writeText(mainPath, mainText);
        if (rootText) writeText(rootPath, rootText);
        cfg.reset(new Config(mainPath.c_str()));
        return *cfg;
    }

    std::string problem() const { return cfg->getProblemMessage().cstr(); }
    std::string active(const char* key) const { return cfg->getActiveValue(key).cstr(); }

    // An identity and directories with which reload passes its checks.
    std::string workingSetup(const std::string& extra = "") {
        mkdir((dir + "/home").c_str(), 0700);
        mkdir((dir + "/logs").c_str(), 0700);
        mkdir((dir + "/spool").c_str(), 0700);
        // Tools that pass the checks of a reload (for a server running as
        // root), unless the test names its own tools.
        writeText(rootPath, "user=tester\ngroup=testers\n" + (ownTools ? "" : passingToolLines(dir)));
        writeText(dir + "/accounts", "");
        chmod((dir + "/accounts").c_str(), 0600);
        return "homeDir=" + dir + "/home\nlogDir=" + dir + "/logs\nspoolDir=" + dir + "/spool\n" + extra;
    }

    std::string dir, mainPath, rootPath;
    bool ownTools = false;  // set by tests whose configurations name the tools
    int uid = 0, gid = 0;
    std::unique_ptr<Config> cfg;

private:
    // The user file paths are plain pointers; keep them alive for the test.
    const char* strdup_(const char* s) {
        char* p = strdup(s);
        kept.push_back(p);
        return p;
    }
    std::vector<char*> kept;
};

// Runs f, which must throw Exception*; returns its message.
template <typename F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (Exception* e) {
        std::string m = e->message.cstr();
        delete e;
        return m;
    }
    return "<nothing thrown>";
}

}  // namespace pyrelle
