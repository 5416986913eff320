#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace pyrelle {

// The process's counters for /metrics: every thread adds, the metrics page
// reads a copy. Counters only grow; rates are the monitoring's business.
// The lock is a leaf: nothing else is taken while it is held.
class Metrics {
public:
    // A burn or copy ended (kind "S", "I" or "C"; medium as the drive said).
    void burnFinished(const char* kind, const char* medium, bool ok, int64_t bytesWritten);
    void bytesUploaded(int64_t bytes);
    // An error answered to a client: kind names where ("command", "http").
    void error(const char* kind, const char* detail);

    // Series name with its labels -> value, of every counter.
    std::map<std::string, int64_t> counters();
    void clear();  // tests

    // A label value as the text format wants it: backslash, quote and line
    // feed escaped.
    static std::string labelValue(const char* text);

private:
    void add(const std::string& series, int64_t n);

    std::mutex lock;
    std::map<std::string, int64_t> values;
};

extern Metrics metrics;

}  // namespace pyrelle
