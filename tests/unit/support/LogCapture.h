#pragma once
// Points the process-wide log at a fresh temporary directory for one test
// and reads back what was written there.
#include <sstream>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "log/Log.h"

namespace pyrelle {
namespace testing {

inline std::string& captureDir() {
    static std::string dir;
    return dir;
}

inline String* captureDirSource() { return new String(captureDir().c_str()); }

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
    std::string text() const { return readText(path()); }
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
