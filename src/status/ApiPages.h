#pragma once
#include <cstdint>
#include <string>

namespace pyrelle {

// The machine-readable pages beside the HTML ones: the JSON API under
// /api/v1/ and the Prometheus metrics at /metrics. Read-only, made from the
// same sources as the status page and showing no more than it does (no
// user names while showUsers is off). The page code calls them under the
// configuration's read lock, like the pages.
class ApiPages {
public:
    struct Answer {
        int code = 200;
        std::string type;
        std::string body;
    };

    // True when uri (path and query) is an API or metrics address; out then
    // holds the answer, a JSON error object for a bad request or an unknown
    // address below /api/.
    static bool answer(const std::string& uri, Answer& out);

    static std::string statusJson();
    static std::string storeJson();
    // The history of the "sessions" log, filtered and paged by the query
    // ("user", "result", "since", "until", "offset", "limit"); code becomes
    // 400 or 403 with an error object for a query it refuses.
    static std::string burnsJson(const std::string& query, int& code);
    // The receipt of one burn (see ReceiptStore); 404 for an id not kept,
    // 403 while showUsers is off, since the manifest tells what was burned.
    static std::string receiptJson(const std::string& id, int& code);
    static std::string metricsText();

    // What a burns query asks for, parsed without I/O.
    struct BurnsQuery {
        std::string user;    // "" any
        int result = 0;      // 0 any, 1 successful, -1 failed
        std::string since;   // "YYYYMMDDhhmmss", "" open
        std::string until;
        int64_t offset = 0;
        int64_t limit = 50;
    };
    static constexpr int64_t MAX_LIMIT = 500;
    // False with error set for an unknown parameter or a bad value.
    static bool parseBurnsQuery(const std::string& query, BurnsQuery& q, std::string& error);

    // One line of the "sessions" log.
    struct BurnRow {
        std::string date, time, user, waited, writing, kind, result;
        std::string receipt;  // the id of its receipt, "" none
        int64_t bytes = 0;
    };
    // False for a line the status page would skip too.
    static bool parseSessionsLine(const char* line, BurnRow& row);
};

}  // namespace pyrelle
