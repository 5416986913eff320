#include "status/ReceiptStore.h"

#include <gtest/gtest.h>

#include <string>

#include "config/Config.h"
#include "../support/TestFiles.h"

namespace pyrelle {
namespace {

std::string receipts() { return std::string(config.getActiveValue("logDir").cstr()) + "/receipts"; }

TEST(ReceiptStore, IdsAreOfOneShapeAndOthersAreRefused) {
    std::string a = ReceiptStore::newId(7);
    std::string b = ReceiptStore::newId(-7);  // a reader's connection number is negative
    EXPECT_NE(a, b);
    EXPECT_TRUE(ReceiptStore::validId(a)) << a;
    EXPECT_TRUE(ReceiptStore::validId(b)) << b;
    EXPECT_EQ(a.substr(14, 3), "-7-");
    EXPECT_EQ(b.substr(14, 3), "-7-");
    const char* const refused[] = {"", "../sessions", "1/2", "12a", "1 2", "1.json",
                                   "12345678901234567890123456789012345678901"};
    std::string json;
    for (const char* id : refused) {
        EXPECT_FALSE(ReceiptStore::validId(id)) << id;
        EXPECT_FALSE(ReceiptStore::load(id, json)) << id;
    }
}

TEST(ReceiptStore, SavedReceiptsAreFoundByTheirSessionsLineInOrder) {
    removeTree(receipts());
    EXPECT_TRUE(ReceiptStore::index().empty());
    const std::string line = "20261221 10:00:00 alice                00:00:00 00:01:00 1048576 S OK";
    ASSERT_TRUE(ReceiptStore::save("1-1-1", "{\"id\":\"1-1-1\"}", line));
    // A second copy of the same burn: the same line, its own receipt.
    ASSERT_TRUE(ReceiptStore::save("1-1-2", "{\"id\":\"1-1-2\"}", line));
    ASSERT_TRUE(ReceiptStore::save("2-1-3", "{}", "other line with  two blanks"));
    std::string json;
    ASSERT_TRUE(ReceiptStore::load("1-1-2", json));
    EXPECT_EQ(json, "{\"id\":\"1-1-2\"}");
    EXPECT_FALSE(ReceiptStore::load("3-3-3", json));
    // A line of another shape in the index is passed over.
    std::string index = readText(receipts() + "/index");
    writeText(receipts() + "/index", index + "not-an-id line\n" + std::string(5000, 'x'));
    auto found = ReceiptStore::index();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[line], (std::deque<std::string>{"1-1-1", "1-1-2"}));
    EXPECT_EQ(found["other line with  two blanks"], (std::deque<std::string>{"2-1-3"}));
}

TEST(ReceiptStore, ReceiptsWhoseIndexLinesRotatedAwayAreRemoved) {
    removeTree(receipts());
    EXPECT_EQ(ReceiptStore::removeUnindexed(), 0);  // no directory yet
    for (const char* id : {"1-1-1", "2-1-2", "3-1-3"}) ASSERT_TRUE(ReceiptStore::save(id, "{}", id));
    const std::string dir = receipts();
    // The rotation moved the first two lines to index.1 and dropped the
    // first's file; the third burn's line is in the new index.
    std::string index = readText(dir + "/index");
    std::string first = index.substr(0, index.find('\n') + 1);
    std::string rest = index.substr(first.size());
    writeText(dir + "/index.1", rest.substr(0, rest.find('\n') + 1));
    writeText(dir + "/index", rest.substr(rest.find('\n') + 1));
    // A link in the shape of a receipt goes as a receipt, what it names stays.
    ScratchDir outside("pyrelle-receipt-link");
    writeText(outside.path + "/9-9-9.json", "not the store's");
    ASSERT_EQ(symlink((outside.path + "/9-9-9.json").c_str(), (dir + "/9-9-9.json").c_str()), 0);
    writeText(dir + "/notes.json", "not a receipt's name");

    // A compressed index cannot be read here: nothing is removed.
    writeText(dir + "/index.2.gz", "");
    EXPECT_EQ(ReceiptStore::removeUnindexed(), 0);
    EXPECT_TRUE(exists(dir + "/1-1-1.json"));
    unlink((dir + "/index.2.gz").c_str());

    EXPECT_EQ(ReceiptStore::removeUnindexed(), 2);
    std::string json;
    EXPECT_FALSE(ReceiptStore::load("1-1-1", json));
    EXPECT_TRUE(ReceiptStore::load("2-1-2", json));
    EXPECT_TRUE(ReceiptStore::load("3-1-3", json));
    EXPECT_FALSE(isLink(dir + "/9-9-9.json") || exists(dir + "/9-9-9.json"));
    EXPECT_EQ(readText(outside.path + "/9-9-9.json"), "not the store's");
    EXPECT_TRUE(exists(dir + "/notes.json"));

    // Without any index file (all rotated away and none written since)
    // nothing is taken for unindexed.
    unlink((dir + "/index").c_str());
    unlink((dir + "/index.1").c_str());
    EXPECT_EQ(ReceiptStore::removeUnindexed(), 0);
    EXPECT_TRUE(ReceiptStore::load("3-1-3", json));
}

}  // namespace
}  // namespace pyrelle
