#include "queues/DriveSpeeds.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/FileUtils.h"
#include "log/Log.h"

namespace pyrelle {

DriveSpeeds driveSpeeds;

namespace {

const char* const HEADER = "# measured by the server: drive, medium, bytes, busy seconds\n";

bool isDVD(const std::string& medium) { return medium.compare(0, 3, "DVD") == 0; }
bool isBD(const std::string& medium) { return medium.compare(0, 2, "BD") == 0; }

// Tabs and line ends would break a record line.
std::string field(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

bool wholeNumber(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 15) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool seconds(const std::string& text, double& value) {
    if (text.empty() || text.size() > 15) return false;
    char* end = nullptr;
    value = strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value) && value > 0 && value < 1e7;
}

}  // namespace

int64_t DriveSpeeds::capacity(const std::string& medium) {
    // A job of unknown size counts as a full disc of its medium.
    if (isBD(medium)) return (int64_t)12219392 * 2048;
    if (isDVD(medium)) return medium.find("-DL") != std::string::npos ? (int64_t)4173824 * 2048 : (int64_t)4700000000LL;
    return (int64_t)737280000LL;
}

double DriveSpeeds::oneX(const std::string& medium) {
    if (isBD(medium)) return 4495500.0;
    return isDVD(medium) ? 1385000.0 : 153600.0;
}

std::string DriveSpeeds::key(const std::string& drive, const std::string& medium) {
    return field(drive) + "\t" + field(medium);
}

double DriveSpeeds::fit(const std::vector<Sample>& s, int64_t bytes) {
    if (s.empty()) return -1;
    double n = (double)s.size(), sb = 0, st = 0, sbb = 0, sbt = 0;
    int64_t least = s[0].bytes, most = s[0].bytes;
    for (const Sample& x : s) {
        sb += (double)x.bytes;
        st += x.seconds;
        sbb += (double)x.bytes * (double)x.bytes;
        sbt += (double)x.bytes * x.seconds;
        if (x.bytes < least) least = x.bytes;
        if (x.bytes > most) most = x.bytes;
    }
    // A line through jobs of clearly different sizes tells the fixed part of
    // a job (lead-in, fixation) from the part that grows with its size.
    if (s.size() >= 2 && most >= least + least / 2 + 1) {
        double slope = (n * sbt - sb * st) / (n * sbb - sb * sb);
        double fixed = (st - slope * sb) / n;
        if (slope > 0 && fixed >= 0) return fixed + slope * (double)bytes;
    }
    // Jobs of one size: their time scales with the size.
    if (sb <= 0) return st / n;
    return st / sb * (double)bytes;
}

double DriveSpeeds::measured(const std::string& drive, const std::string& medium, int64_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = samples.find(key(drive, medium));
    return it != samples.end() ? fit(it->second, bytes) : -1;
}

double DriveSpeeds::estimate(const std::string& drive, const std::string& medium, int64_t bytes, int32_t rated) {
    double known = measured(drive, medium, bytes);
    if (known >= 0) return known;
    double x = rated / 4 > 1 ? rated / 4 : 1;
    return (double)bytes / (oneX(medium) * x);
}

// The file's text; false when it cannot be read (a link put in its place
// is not followed: the file is the server's own).
static bool readFile(const std::string& file, std::string& data) {
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && data.size() < 1000000) data.append(buffer, (size_t)n);
    close(fd);
    return n >= 0;
}

// The directory of the file, locked against the other servers writing the
// same file (the file itself is replaced by each rewrite, so it cannot hold
// the lock); -1 when it cannot be.
static int lockDirectoryOf(const std::string& file) {
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

void DriveSpeeds::record(const std::string& drive, const std::string& medium, int64_t bytes, double busy) {
    if (bytes < 0 || !(busy > 0)) return;
    // One rewrite at a time, and each from what the file holds then: the
    // records another server or thread wrote since this one read it stay.
    std::lock_guard<std::mutex> writing(fileLock);
    std::string file;
    std::map<std::string, std::vector<Sample>> merged;
    {
        std::lock_guard<std::mutex> guard(lock);
        file = path;
        merged = samples;
    }
    int dirLock = file.empty() ? -1 : lockDirectoryOf(file);
    std::string data;
    if (!file.empty() && readFile(file, data)) merged = parse(data);
    std::vector<Sample>& list = merged[key(drive, medium)];
    list.push_back(Sample{bytes, busy});
    if (list.size() > (size_t)SAMPLES) list.erase(list.begin());
    data = text(merged);
    {
        std::lock_guard<std::mutex> guard(lock);
        samples = merged;
    }
    if (!file.empty() && !writeFileAtomically(file.c_str(), data.data(), (int64_t)data.size(), 0644, -1, -1, false)) {
        log.log(1, scratch.append("DriveSpeeds: cannot write ")->append(file.c_str())->append(": ")
                       ->append(strerror(errno)));
    }
    if (dirLock >= 0) close(dirLock);
}

std::string DriveSpeeds::text(const std::map<std::string, std::vector<Sample>>& samples) {
    std::string out = HEADER;
    char number[64];
    for (const auto& entry : samples) {
        for (const Sample& s : entry.second) {
            snprintf(number, sizeof number, "\t%lld\t%.3f\n", (long long)s.bytes, s.seconds);
            out += entry.first + number;
        }
    }
    return out;
}

std::map<std::string, std::vector<DriveSpeeds::Sample>> DriveSpeeds::parse(const std::string& text) {
    std::map<std::string, std::vector<Sample>> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t p = 0;
        for (;;) {
            size_t tab = line.find('\t', p);
            f.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
            if (tab == std::string::npos) break;
            p = tab + 1;
        }
        int64_t bytes;
        double busy;
        if (f.size() != 4 || f[0].empty() || f[1].empty() || !wholeNumber(f[2], bytes) || !seconds(f[3], busy)) continue;
        std::vector<Sample>& list = out[f[0] + "\t" + f[1]];
        list.push_back(Sample{bytes, busy});
        if (list.size() > (size_t)SAMPLES) list.erase(list.begin());
    }
    return out;
}

void DriveSpeeds::useFile(const std::string& file) {
    std::lock_guard<std::mutex> guard(lock);
    if (file == path) return;
    path = file;
    samples.clear();
    std::string data;
    if (readFile(file, data)) samples = parse(data);
}

}  // namespace pyrelle
