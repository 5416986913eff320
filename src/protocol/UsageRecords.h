#pragma once

#include <string>

namespace pyrelle {

class Receipt;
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
    // A successful burn's receipt, when given, is kept with them (see
    // ReceiptStore) and its new id stored in receiptId.
    static bool recordSession(const Server& connection, const char* kind, const char* result,
                              const Receipt* receipt = nullptr, std::string* receiptId = nullptr);
};

}  // namespace pyrelle
