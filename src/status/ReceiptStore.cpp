/*
 * Keeps burn receipts as JSON files beside an index that ties a line of the sessions log to the id
 * of its receipt. An id is made first, then saving writes the file and after it the index line;
 * loading goes by id, while the index map leads from a log line to its ids. After a log rotation
 * the receipts that the remaining index files no longer name are deleted. Saving and deleting
 * share storeLock, reading takes no lock.
 */
#include "status/ReceiptStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "base/FileUtils.h"
#include "config/Config.h"
#include "log/Log.h"

namespace pyrelle {

namespace {

// Sets apart the ids made within one second for the same connection.
std::atomic<int> counter{0};
std::mutex storeLock;

// The id of every line of one index file.
void readIds(const std::string& path, std::set<std::string>& ids) {
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return;
    std::string id;
    bool inId = true;
    // Reading by character needs no line buffer: id gathers what stands before the first blank,
    // and the rest is skipped up to the line feed. A line without a blank adds nothing.
    for (int c; (c = fgetc(f)) != EOF;) {
        if (c == '\n') {
            inId = true;
            id.clear();
        } else if (inId && c == ' ') {
            inId = false;
            if (ReceiptStore::validId(id)) ids.insert(id);
        } else if (inId) {
            id += (char)c;
        }
    }
    fclose(f);
}

// "index.<digits>" and "index.<digits>.gz", as the rotation names them.
bool rotatedIndex(const char* name, bool& compressed) {
    if (strncmp(name, "index.", 6) != 0) return false;
    const char* p = name + 6;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') p++;
    // Set for anything after the digits, even a suffix refused below, so the flag has a meaning
    // only when the result is true. "index.3" gives true with compressed false, "index.3.gz" gives
    // true with compressed true.
    compressed = *p != '\0';
    return *p == '\0' || strcmp(p, ".gz") == 0 || strcmp(p, ".xz") == 0 || strcmp(p, ".bz2") == 0 ||
           strcmp(p, ".zst") == 0;
}

// Asked of the configuration at each call, so the path follows the active logDir.
std::string directory() { return std::string(config.getActiveValue("logDir").cstr()) + "/receipts"; }

}  // namespace

std::string ReceiptStore::newId(int connection) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char id[64];
    // With up to ten digits in each of the last two numbers, an id has at most 14 + 1 + 10 + 1 +
    // 10 = 36 characters, within the 40 that validId accepts.
    snprintf(id, sizeof id, "%04d%02d%02d%02d%02d%02d-%d-%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, connection < 0 ? -connection : connection, ++counter);
    return id;
}

// Digits and hyphens leave no room for a slash or a dot, so an accepted id cannot lead a path out
// of the receipts directory.
bool ReceiptStore::validId(const std::string& id) {
    if (id.empty() || id.size() > 40) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

bool ReceiptStore::save(const std::string& id, const std::string& json, const std::string& sessionsLine) {
    std::lock_guard<std::mutex> guard(storeLock);
    std::string dir = directory();
    // The result is not needed: an existing directory makes it fail too, and a missing one shows
    // in the write below.
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/" + id + ".json";
    if (!writeFileAtomically(path.c_str(), json.data(), (int64_t)json.size(), 0600)) {
        log.log(1, scratch.append("ReceiptStore: cannot write ")->append(path.c_str())->append(": ")
                       ->append(strerror(errno)));
        return false;
    }
    // The index line follows the file, so an id in the index already has its receipt in place. If
    // this step fails, the file stays behind without a line.
    std::string indexPath = dir + "/index";
    FILE* f = fopen(indexPath.c_str(), "ae");
    bool written = f != nullptr && fprintf(f, "%s %s\n", id.c_str(), sessionsLine.c_str()) > 0;
    // Buffered text may be written out as late as fclose, so its failure counts as a failed write.
    if (f != nullptr && fclose(f) != 0) written = false;
    if (!written) {
        log.log(1, scratch.append("ReceiptStore: cannot write ")->append(indexPath.c_str()));
    }
    return written;
}

bool ReceiptStore::load(const std::string& id, std::string& json) {
    if (!validId(id)) return false;
    std::string path = directory() + "/" + id + ".json";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    json.clear();
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) json.append(buffer, n);
    // fread returns 0 at the end of the file and on an error alike. After an error json may hold a
    // part of the receipt.
    bool read = !ferror(f);
    fclose(f);
    return read;
}

std::map<std::string, std::deque<std::string>> ReceiptStore::index() {
    std::map<std::string, std::deque<std::string>> lines;
    std::string path = directory() + "/index";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return lines;
    std::string line;
    int c;
    // Lines of any length: a sessions line may carry a long error text.
    for (;;) {
        c = fgetc(f);
        if (c != EOF && c != '\n') {
            line += (char)c;
            continue;
        }
        // The end of the file passes through here as well, so a last line without a line feed is
        // still taken. The line "7-1 a b" adds the id "7-1" under the key "a b".
        size_t blank = line.find(' ');
        if (blank != std::string::npos && validId(line.substr(0, blank)))
            lines[line.substr(blank + 1)].push_back(line.substr(0, blank));
        line.clear();
        if (c == EOF) break;
    }
    fclose(f);
    return lines;
}

int ReceiptStore::removeUnindexed() {
    std::lock_guard<std::mutex> guard(storeLock);
    std::string dir = directory();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    std::set<std::string> kept;
    // readdir gives names in no fixed order, so the receipts are gathered here and judged once the
    // index files have been read.
    std::vector<std::string> receipts;
    bool indexFound = false, compressed = false;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        bool packed = false;
        if (strcmp(name, "index") == 0 || rotatedIndex(name, packed)) {
            indexFound = true;
            if (packed) {
                compressed = true;
            } else {
                readIds(dir + "/" + name, kept);
            }
            continue;
        }
        size_t length = strlen(name);
        if (length > 5 && strcmp(name + length - 5, ".json") == 0 && validId(std::string(name, length - 5)))
            receipts.push_back(std::string(name, length - 5));
    }
    int removed = 0;
    if (indexFound && !compressed) {
        for (const std::string& id : receipts) {
            if (kept.count(id) != 0) continue;
            // unlinkat removes the entry itself, never what a link names.
            if (unlinkat(dirfd(d), (id + ".json").c_str(), 0) == 0) removed++;
        }
    } else if (compressed) {
        log.log(2, "ReceiptStore: a rotated index is compressed; no receipt is removed");
    }
    closedir(d);
    if (removed > 0) log.log(2, scratch.append("ReceiptStore: removed ")->append((int32_t)removed)
                                    ->append(" receipts whose index lines were rotated away"));
    return removed;
}

}  // namespace pyrelle
