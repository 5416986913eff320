/*
 * Holds the latest burn sessions in a small ring and counts the successful ones with their
 * megabytes. At start the sessions log is replayed through the same method that finished burns
 * use, and the counts it made are then moved to the "before" side. Readers get a copy made under
 * the lock.
 */
#include "status/SessionHistory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/Config.h"

namespace pyrelle {

SessionHistory sessionHistory;

// A plain function, since the historyView pointer cannot hold a member function.
HistoryView sessionHistoryView() { return sessionHistory.view(); }

void SessionHistory::clear() {
    std::lock_guard<std::mutex> guard(lock);
    for (HistoryRow& r : rows) r = HistoryRow();
    next = stored = number = 0;
    sessionsBefore = sessionsSince = mBytesBefore = mBytesSince = 0;
}

void SessionHistory::addSessionRow(const char* date, const char* time, const char* user, int64_t kbytes,
                                   const char* result) {
    std::lock_guard<std::mutex> guard(lock);
    // A failed session still gets a row but is not counted. Megabytes are rounded down for each
    // session: 1500 KB adds 1.
    if (strstr(result, "OK") != nullptr) {
        sessionsSince++;
        mBytesSince += kbytes / 1024;
    }
    HistoryRow& r = rows[next];
    r.number = ++number;
    r.date = date;
    r.time = time;
    r.user = user;
    r.kBytes = kbytes;
    r.result = result;
    // After slot 9 the next row goes to slot 0 and replaces the oldest, while number keeps
    // growing.
    next = (next + 1) % RING_SIZE;
    if (stored < RING_SIZE) stored++;
}

FILE* openSessionsLog() {
    String* path = scratch.append(config.getActiveValue("logDir"))->append("/sessions");
    FILE* f = fopen(path->cstr(), "re");
    String::free(path);
    return f;
}

// The lock is not held while the file is read, because addSessionRow takes it for each row and the
// mutex is not recursive. Sessions added before the final step also end up in the counts before
// the start, so this belongs ahead of the first burn.
void SessionHistory::readSessionsLog() {
    FILE* f = openSessionsLog();
    if (f != nullptr) {
        char line[4097];
        while (fgets(line, sizeof line, f) != nullptr) {
            line[strcspn(line, "\n")] = '\0';
            // Fields 1-7 are single words; the result runs to the end of the line.
            char* fields[8] = {};
            char* p = line;
            int n = 0;
            while (n < 8) {
                p += strspn(p, " \t");
                if (*p == '\0') break;
                fields[n++] = p;
                // Leaves before the eighth field is cut at a blank, so the result keeps its
                // spaces.
                if (n == 8) break;
                p += strcspn(p, " \t");
                if (*p != '\0') *p++ = '\0';
            }
            // The byte count is the sixth field. With six or seven fields the row is kept with an
            // empty result, which does not count as successful.
            if (n < 6) continue;
            char* end;
            long long bytes = strtoll(fields[5], &end, 10);
            if (end == fields[5] || *end != '\0') continue;
            addSessionRow(fields[0], fields[1], fields[2], bytes / 1024, n == 8 ? fields[7] : "");
        }
        fclose(f);
    }
    std::lock_guard<std::mutex> guard(lock);
    sessionsBefore += sessionsSince;
    mBytesBefore += mBytesSince;
    sessionsSince = 0;
    mBytesSince = 0;
}

HistoryView SessionHistory::view() {
    std::lock_guard<std::mutex> guard(lock);
    HistoryView v;
    // Walks back from the slot before next; adding RING_SIZE keeps the index from going negative.
    // With next 2 and a full ring the slots are 1, 0, 9, 8 and so on down to 2.
    for (int i = 1; i <= stored; i++) v.newestFirst.push_back(rows[(next - i + RING_SIZE) % RING_SIZE]);
    v.sessionsBefore = sessionsBefore;
    v.sessionsSince = sessionsSince;
    v.mBytesBefore = mBytesBefore;
    v.mBytesSince = mBytesSince;
    return v;
}

int32_t SessionHistory::rowNumber() {
    std::lock_guard<std::mutex> guard(lock);
    return number;
}

}  // namespace pyrelle
