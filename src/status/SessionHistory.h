#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "status/HistoryView.h"

namespace pyrelle {

// The recent burns of the status page: the ten latest sessions and the
// counts of successful sessions and megabytes written before and since the
// start. Filled from the "sessions" log at start and by every finished
// burn; any thread may read or add.
class SessionHistory {
public:
    static const int RING_SIZE = 10;

    // One finished session: counted when result contains "OK".
    void addSessionRow(const char* date, const char* time, const char* user, int64_t kbytes,
                       const char* result);
    // Adds a row per line of "sessions" in logDir (a missing file gives
    // none); what it counted becomes the counts before the start.
    void readSessionsLog();

    // The stored rows newest first, and the counts.
    HistoryView view();
    int32_t rowNumber();
    void clear();  // tests

private:
    std::mutex lock;
    HistoryRow rows[RING_SIZE];
    int32_t next = 0;  // slot the next row goes to
    int32_t stored = 0;
    int32_t number = 0;
    int64_t sessionsBefore = 0;
    int64_t sessionsSince = 0;
    int64_t mBytesBefore = 0;
    int64_t mBytesSince = 0;
};

extern SessionHistory sessionHistory;

// The "sessions" log of logDir for reading; nullptr when there is none.
FILE* openSessionsLog();

// view() of the process's history, for the status page (historyView).
HistoryView sessionHistoryView();

}  // namespace pyrelle
