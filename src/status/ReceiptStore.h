#pragma once
#include <deque>
#include <map>
#include <string>

namespace pyrelle {

// The receipts of written discs, kept with the usage records: one JSON file
// per receipt in "<logDir>/receipts/<id>.json" and an index whose lines are
// "<id> <the burn's line of the sessions log>", so that a row of the log
// finds its receipt by its own text (rows of a rotated log just find none).
// Any thread may call; the sessions lock of the usage records orders the
// writes with the sessions log, and a lock of the store keeps a receipt
// being saved from being removed before its index line is written.
class ReceiptStore {
public:
    // A new id ("YYYYMMDDhhmmss-<connection>-<n>", digits and "-" alone).
    static std::string newId(int connection);
    // Writes the receipt's JSON into place and its index line; false (logged)
    // when either could not be written.
    static bool save(const std::string& id, const std::string& json, const std::string& sessionsLine);
    // The stored JSON of an id; false for an id of another shape or one not kept.
    static bool load(const std::string& id, std::string& json);
    static bool validId(const std::string& id);
    // Each indexed sessions line with the ids of its receipts in the order
    // written (identical lines, as of copies, are told apart by their order).
    static std::map<std::string, std::deque<std::string>> index();
    // Removes every receipt whose id is in no index file kept ("index" and
    // the rotated "index.<n>"), run when the log files were rotated; the
    // number removed. Nothing is removed while no index file is found or a
    // rotated one is compressed, whose ids cannot be read here.
    static int removeUnindexed();
};

}  // namespace pyrelle
