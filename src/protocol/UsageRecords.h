#pragma once

namespace pyrelle {

class Server;

// The append-only usage files in logDir. Each file has its own mutex; a file
// that cannot be written (a full disk) is skipped with a level-1 log line.
class UsageRecords {
public:
    // One "connects" line for a native connection that ended.
    static void recordConnect(const Server& connection);
    // One "sessions" line for a finished burn or copy (kind "S", "I" or "C";
    // result "OK" or the error text), the failure mail, a row of the status
    // history and one "CDinfos" line describing the disc. False when a
    // record could not be written.
    static bool recordSession(const Server& connection, const char* kind, const char* result);
};

}  // namespace pyrelle
