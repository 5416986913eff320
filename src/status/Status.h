#pragma once
#include <string>

#include "base/String.h"
#include "status/HistoryView.h"

namespace pyrelle {

// The tables of the status page and the About page, as HTML
// that the page code puts in place of the markers. Every text a client
// chose (user names, hosts, results) is escaped on its way in.
class Status {
public:
    Status();

    // Each returns a new String owned by the caller.
    String* cdromsTable() const;
    String* connectsTable() const;
    String* sessionsTable() const;
    String* statisticsTable() const;
    String* storeTable() const;
    String* writersTable() const;
    // The jobs waiting for each drive, with their predicted starts.
    String* queueTable() const;
    String* aboutText() const;

    // One row of the sessions table (without <tr>), as addSessionRow makes it.
    static std::string sessionRow(const HistoryRow& row, bool showUsers);
    // The size cell's text: KB up to 1024, else whole MB.
    static std::string sizeText(int64_t kBytes);
    // Time left until `until`, as hh:mm:ss (00:00:00 when passed).
    static std::string timeLeft(long until, long now);
    // A date of the sessions log (YYYYMMDD) as the pages write dates
    // (YYYY-MM-DD); any other text as it is.
    static std::string dateText(const std::string& date);
    // Megabytes written: whole MB below 1 GB, else GB with one decimal.
    static std::string writtenText(int64_t mBytes);
    // A predicted start: "now", "in about 40 s", "in about 4 min", "in about 2 h".
    static std::string startText(double seconds);
    // The progress cell: a bar and the percentage.
    static std::string progressText(int32_t percent);
};

extern Status status;

// Called once by start-up after the configuration, the writer queues and
// the store exist: starts the status port when statusPortNo is not 0.
void startStatus();

}  // namespace pyrelle
