#pragma once
// A scratch directory per test with its own configuration files and its own
// passwd/group files, so tests never read the system's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "../devices/FakeTools.h"

namespace pyrelle {

// A reload without the tool and drive checks (the devices tests run them).
struct NoReloadChecks : ReloadChecks {
    void filesRead() override {}
    void check() override {}
};

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir("pyrelle-config");
        ASSERT_FALSE(dir.empty());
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
        cfg->startUp();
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

}  // namespace pyrelle
