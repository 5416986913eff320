#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pyrelle {

// One finished burn session as the session history keeps it.
struct HistoryRow {
    int32_t number = 0;
    std::string date;
    std::string time;
    std::string user;
    int64_t kBytes = 0;
    std::string result;
};

// What the status page shows of the session history: the
// latest rows, newest first, and the counts before and since the start.
struct HistoryView {
    std::vector<HistoryRow> newestFirst;
    int64_t sessionsBefore = 0;
    int64_t sessionsSince = 0;
    int64_t mBytesBefore = 0;
    int64_t mBytesSince = 0;
};

// Installed by the session history; until then the history is empty.
extern HistoryView (*historyView)();

}  // namespace pyrelle
