#pragma once
// A real spool directory under the system's temporary directory, the
// configuration that names it, and small helpers to look at the files.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "queues/WriterStatus.h"
#include "store/Session.h"
#include "store/Store.h"
#include "FakeWaiter.h"

namespace pyrelle {

inline std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (Exception* e) {
        std::string m = e->message.cstr();
        delete e;
        return m;
    }
    return "";
}

inline std::string readFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return "<missing>";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline void writeFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A stdio stream over the given bytes, as a client connection delivers them.
inline FILE* streamOf(const std::string& bytes) {
    FILE* f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

inline void removeTree(const std::string& path) { Store::deleteTree(path.c_str()); }

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/pyrelle-spool-XXXXXX";
        root = tmpl;
        ASSERT_NE(nullptr, mkdtemp(&root[0]));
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
        config.setDeviceCount(0);
        removeTree(root);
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
        writeFile(getenv("PyrelleConfig"), text);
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
        writeFile(dir + "/Pyrelle.info", info);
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
