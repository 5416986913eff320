#pragma once
// A real spool directory under the system's temporary directory, the
// configuration that names it, and small helpers to look at the files.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "TestFiles.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "queues/WriterStatus.h"
#include "store/Session.h"
#include "store/Store.h"
#include "FakeWaiter.h"

namespace pyrelle {

// A file the tests expect to be there reads "<missing>" when it is not, so
// that a missing file never passes for an empty one.
inline std::string readFile(const std::string& path) { return readText(path, "<missing>"); }

// A stdio stream over the given bytes, as a client connection delivers them.
inline FILE* streamOf(const std::string& bytes) {
    FILE* f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = makeTempDir("pyrelle-spool");
        ASSERT_FALSE(root.empty());
        spool = root + "/spool";
        ASSERT_EQ(0, mkdir(spool.c_str(), 0700));
        for (int i = 0; i < WriterStatus::ENTRIES; i++) {
            writerStatus[i].state = 0;
            writerStatus[i].fifo = 100;
        }
        configure("");
    }

    void TearDown() override {
        delete theStore;
        theStore = nullptr;
        deviceTable.setDeviceCount(0);
        Store::deleteTree(root.c_str());  // waits for the store's writers first
    }

    // The spool settings; lines of extra replace the defaults of their keys.
    void configure(const std::string& extra) {
        std::vector<std::pair<std::string, std::string>> items = {
            {"spoolDir", spool + "/"},     {"maxOpenSessions", "3"},   {"maxMBytesInSpoolDir", "4000"},
            {"maxMBytesPerSession", "800"}, {"reservedMBytes", "0"},    {"imageOnTheFly", "on"},
            {"removeSessions", "off"},     {"soxPath", PYRELLE_TEST_SOX},
        };
        size_t start = 0;
        while (start < extra.size()) {
            size_t end = extra.find('\n', start);
            if (end == std::string::npos) end = extra.size();
            std::string line = extra.substr(start, end - start);
            start = end + 1;
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            bool replaced = false;
            for (auto& item : items) {
                if (item.first == key) {
                    item.second = line.substr(eq + 1);
                    replaced = true;
                }
            }
            if (!replaced) items.emplace_back(key, line.substr(eq + 1));
        }
        std::string text;
        for (auto& item : items) text += item.first + "=" + item.second + "\n";
        writeText(getenv("PyrelleConfig"), text);
        config.setProblem(Config::PROBLEM_NONE, "", "");  // a problem of an earlier read stays otherwise
        config.readFiles();
        ASSERT_LE(config.getProblemLevel(), 99) << config.getProblemMessage().cstr();
    }

    Store& makeStore() {
        delete theStore;
        theStore = nullptr;
        theStore = new Store();
        return *theStore;
    }

    // A closed session on disk with the given info text and age.
    void makeSession(const std::string& id, const std::string& info, time_t ageSeconds = 0) {
        std::string dir = spool + "/" + id;
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        writeText(dir + "/Pyrelle.info", info);
        if (ageSeconds > 0) setAge(dir, ageSeconds);
    }

    void setAge(const std::string& path, time_t ageSeconds) {
        struct timeval times[2];
        times[0].tv_sec = times[1].tv_sec = time(nullptr) - ageSeconds;
        times[0].tv_usec = times[1].tv_usec = 0;
        ASSERT_EQ(0, utimes(path.c_str(), times));
    }

    std::string root;
    std::string spool;
    Store* theStore = nullptr;
};

}  // namespace pyrelle
