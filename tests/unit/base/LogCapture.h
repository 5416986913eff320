#pragma once
// Points the process-wide log at a fresh temporary directory for one test
// and reads back what was written there.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/Log.h"

namespace pyrelle {
namespace testing {

inline std::string& captureDir() {
    static std::string dir;
    return dir;
}

inline String* captureDirSource() { return new String(captureDir().c_str()); }

// A fresh directory below TMPDIR (or /tmp); removed again, with its files,
// by removeTree.
inline std::string makeTempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/pyrelle-test-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return std::string();
    return tmpl;
}

inline void removeTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
        unlink(path.c_str());
        return;
    }
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        removeTree(path + "/" + name);
    }
    closedir(d);
    rmdir(path.c_str());
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The text after the "hhmmss Tttttt Ln " prefix, or the whole line when it
// has none (the "repeated" lines).
inline std::string body(const std::string& line) {
    size_t t = line.find(" T");
    if (line.size() < 8 || t != 6) return line;
    size_t l = line.find(" L", t + 2);
    if (l == std::string::npos) return line;
    size_t sp = line.find(' ', l + 2);
    return sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

class LogCapture {
public:
    explicit LogCapture(int level = 5, const char* categories = "") {
        dir = makeTempDir();
        captureDir() = dir;
        log.close();
        log.setLevel(level);
        log.setTraceCategories(categories);
        log.setDirSource(captureDirSource);
        log.open(false);
    }
    ~LogCapture() {
        log.close();
        log.setLevel(1);
        log.setTraceCategories("");
        removeTree(dir);
    }
    std::string path() const { return dir + "/log"; }
    std::string text() const { return readFile(path()); }
    std::vector<std::string> lines() const { return splitLines(text()); }
    // The bodies of all lines, prefixes removed.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const std::string& l : lines()) out.push_back(body(l));
        return out;
    }
    int count(const std::string& needle) const {
        int n = 0;
        for (const std::string& l : lines())
            if (l.find(needle) != std::string::npos) n++;
        return n;
    }

    std::string dir;
};

}  // namespace testing
}  // namespace pyrelle
