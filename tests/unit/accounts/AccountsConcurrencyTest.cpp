/*
 * Runs many threads against one shared Accounts object and one accounts file, then reads the file
 * back to see what survived. The threads only count outcomes in atomics, and the main thread
 * asserts on them after the joins. The first test races adds of a single name; the second mixes
 * adders, password changers, a thread of short-lived accounts and a reader. Names and hashes are
 * built from thread and round numbers, so the expected final contents can be worked out whatever
 * the interleaving.
 */
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AccountsTestSupport.h"

namespace pyrelle {
namespace {

class AccountsConcurrencyTest : public ::testing::Test {
protected:
    // The file has to exist, if only empty, because adding an account to a missing file fails.
    void SetUp() override { writeText(accountsFile(), ""); }
    void TearDown() override { unlink(accountsFile().c_str()); }
    Accounts accounts;
};

TEST_F(AccountsConcurrencyTest, OnlyOneOfManyAddsOfOneNameWins) {
    const int threads = 8;
    std::atomic<int> added{0}, inUse{0}, other{0};
    std::vector<std::thread> pool;
    // The index t is captured by value, since the loop goes on changing it while the thread runs;
    // the counters are shared by reference.
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            std::string hash = "hash" + std::to_string(t);
            std::string m = thrownMessage([&] { accounts.addAccount("same", hash.c_str(), "s@example.org"); });
            if (m.empty())
                added++;
            else if (m == "ID already in use.")
                inUse++;
            else
                other++;
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(added, 1);
    EXPECT_EQ(inUse, threads - 1);
    EXPECT_EQ(other, 0);
    std::string text = readText(accountsFile());
    EXPECT_EQ(text.find("same:"), 0u);
    // Searching from position 1 skips the match at the start, so a hit would mean a second line
    // for the same name.
    EXPECT_EQ(text.find("same:", 1), std::string::npos);
}

// Adders, password changers and an add-and-remove thread work at once while
// a reader looks up, without the lock, an account nobody touches: no line may
// be lost, doubled or torn, and the reader must always find its account.
TEST_F(AccountsConcurrencyTest, MixedWritersLoseAndTearNothing) {
    std::string initial = "stable:stableHash1:stable@example.org\n";
    for (int k = 0; k < 4; k++)
        initial += "keep" + std::to_string(k) + ":keepHash000:keep@example.org\n";
    writeText(accountsFile(), initial);

    const int adders = 6, perAdder = 25, changers = 2, rounds = 10, temporaries = 15;
    std::atomic<int> failures{0}, misses{0}, lookups{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int a = 0; a < adders; a++)
        writers.emplace_back([&, a] {
            for (int i = 0; i < perAdder; i++) {
                std::string name = "user" + std::to_string(a) + "_" + std::to_string(i);
                std::string hash = "h" + name;
                if (!thrownMessage([&] { accounts.addAccount(name.c_str(), hash.c_str(), "u@example.org"); }).empty())
                    failures++;
            }
        });
    for (int c = 0; c < changers; c++)
        writers.emplace_back([&, c] {
            for (int r = 0; r < rounds; r++)
                for (int k = 0; k < 4; k++) {
                    std::string name = "keep" + std::to_string(k);
                    std::string hash = "c" + std::to_string(c) + "r" + std::to_string(r);
                    if (!thrownMessage([&] { accounts.changePassword(name.c_str(), hash.c_str()); }).empty())
                        failures++;
                }
        });
    writers.emplace_back([&] {
        for (int i = 0; i < temporaries; i++) {
            std::string name = "tmp" + std::to_string(i);
            // The removal runs only if the add succeeded, and a failure of either counts once.
            if (!thrownMessage([&] { accounts.addAccount(name.c_str(), "tmpHash0001", "t@example.org"); }).empty() ||
                !thrownMessage([&] { accounts.removeAccount(name.c_str()); }).empty())
                failures++;
        }
    });
    std::thread reader([&] {
        char password[1024], eMail[1024];
        // The reader has its own buffers and keeps looking up until the writers are finished, so
        // its lookups overlap their rewrites of the file.
        while (!done) {
            if (!thrownMessage([&] { accounts.getByID("stable", password, eMail, sizeof password); }).empty() ||
                strcmp(password, "stableHash1") != 0)
                misses++;
            lookups++;
        }
    });
    // The writers are joined before done is set; the other way round the reader could stop while
    // the file is still changing. All threads have ended before the file is examined.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(misses, 0) << "of " << lookups << " lookups";

    std::map<std::string, std::vector<std::string>> lines;  // name -> hashes
    std::string text = readText(accountsFile());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
        // A whole line has exactly two colons and three fields that are not empty, so two lines
        // run together or a cut line fails here.
        ASSERT_TRUE(c1 != std::string::npos && c2 != std::string::npos && c1 > 0 && c2 > c1 + 1 &&
                    c2 + 1 < line.size() && line.find(':', c2 + 1) == std::string::npos)
            << "torn line: " << line;
        lines[line.substr(0, c1)].push_back(line.substr(c1 + 1, c2 - c1 - 1));
    }
    // One stable, four keep and 6 * 25 = 150 user names make 155; the tmp names must all be gone.
    EXPECT_EQ(lines.size(), 1u + 4u + adders * perAdder);
    for (auto& entry : lines) EXPECT_EQ(entry.second.size(), 1u) << entry.first;
    for (int a = 0; a < adders; a++)
        for (int i = 0; i < perAdder; i++) {
            std::string name = "user" + std::to_string(a) + "_" + std::to_string(i);
            ASSERT_EQ(lines.count(name), 1u) << name;
            EXPECT_EQ(lines[name][0], "h" + name);
        }
    // Each changer goes through its rounds in order, so its last write to a name is round 9.
    // Whichever changer came last, the hash must be c0r9 or c1r9; an earlier round would mean a
    // lost update.
    std::string last = "r" + std::to_string(rounds - 1);
    for (int k = 0; k < 4; k++) {
        std::string hash = lines["keep" + std::to_string(k)][0];
        EXPECT_TRUE(hash == "c0" + last || hash == "c1" + last) << hash;
    }
    EXPECT_EQ(lines["stable"][0], "stableHash1");
    EXPECT_TRUE(leftovers(configDir(), "accounts").empty());
}

}  // namespace
}  // namespace pyrelle
