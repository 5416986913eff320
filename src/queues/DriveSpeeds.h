#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pyrelle {

// How long each drive takes with each medium, learnt from the burns it
// finished: the last few (bytes, busy seconds) of every drive name and
// medium, kept in a small file that every new measure rewrites whole, from
// the file as it is then (under a lock of its directory), so that servers
// sharing the file keep each other's measures. Drives of one model share
// their measures: they write a medium alike (their firmware sets the
// speeds), the first burn on either serves both, and a model name survives
// a renumbering of the drives, which a drive's number or device does not.
// A blank is measured as a medium of its own ("CD-RW fast blank").
class DriveSpeeds {
public:
    static constexpr int SAMPLES = 8;
    // Bytes a medium holds, assumed for a job whose size is unknown.
    static int64_t capacity(const std::string& medium);
    // Bytes per second of the speed "1x" of a medium.
    static double oneX(const std::string& medium);

    struct Sample {
        int64_t bytes;
        double seconds;
    };

    // Seconds a job of bytes takes on drive with medium; rated: the drive's
    // maximum speed ("x") for it. Before the first measure a quarter of the
    // rated speed, at least 1x.
    double estimate(const std::string& drive, const std::string& medium, int64_t bytes, int32_t rated);
    // The fit of what was measured alone; -1 before the first measure.
    double measured(const std::string& drive, const std::string& medium, int64_t bytes);
    // Adds a finished job; the file (when one is set) is read again, and
    // rewritten with it.
    void record(const std::string& drive, const std::string& medium, int64_t bytes, double seconds);

    // Where the measures are kept; read when it differs from the last one.
    void useFile(const std::string& path);

    // The file's text as record lines ("drive TAB medium TAB bytes TAB
    // seconds"); lines of any other shape are skipped.
    static std::map<std::string, std::vector<Sample>> parse(const std::string& text);
    // The fit of the samples: seconds of a job of bytes; -1 without samples.
    static double fit(const std::vector<Sample>& samples, int64_t bytes);

private:
    static std::string key(const std::string& drive, const std::string& medium);
    static std::string text(const std::map<std::string, std::vector<Sample>>& samples);

    std::mutex fileLock;  // taken before lock: one rewrite at a time
    std::mutex lock;
    std::string path;
    std::map<std::string, std::vector<Sample>> samples;
};

extern DriveSpeeds driveSpeeds;

}  // namespace pyrelle
