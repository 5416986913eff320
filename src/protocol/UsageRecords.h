#pragma once

namespace pyrelle {

class Server;

// The append-only usage files in logDir. Each file has its own mutex; a file
// that cannot be opened is silently skipped.
class UsageRecords {
public:
    // One "connects" line for a native connection that ended.
    static void recordConnect(const Server& connection);
};

}  // namespace pyrelle
