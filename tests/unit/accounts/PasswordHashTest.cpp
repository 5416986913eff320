/*
 * Checks password hashing against fixed results and the C library's own crypt(), for the old DES
 * form and the salted SHA-512 form that new passwords get. The DES tests go through hashOf(),
 * which turns the returned String into a std::string, so that they can compare plain values. The
 * matching test then feeds hashes of both forms to passwordMatches(), which has to tell from the
 * stored text which rules apply.
 */
#include <crypt.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "accounts/PasswordHash.h"
#include "base/Exception.h"
#include "config/InstallSettings.h"
#include "AccountsTestSupport.h"

namespace pyrelle {
namespace {

// The hash functions hand over a String the caller owns, so it is copied and deleted here. A null
// salt selects the one-argument overload, which uses the installation salt.
std::string hashOf(const char* typed, const char* salt = nullptr) {
    String* h = salt ? passwordHash(typed, salt) : passwordHash(typed);
    std::string s = h->cstr();
    delete h;
    return s;
}

TEST(PasswordHashTest, KnownDesCryptResultsWithoutTheSalt) {
    // Results of crypt(3) in its traditional DES form.
    struct Case {
        const char* typed;
        const char* salt;
        const char* hash;
    } cases[] = {
        {"test", "aa", "qPiZY5xR5l."},
        {"secret", "Py", "bVah9uUjmy."},
        {"LUMENQLL", "Py", "2vWa85e5LwI"},
        {"", "Py", "r52QGrdtpto"},
    };
    for (const Case& c : cases) EXPECT_EQ(hashOf(c.typed, c.salt), c.hash) << c.typed;
}

TEST(PasswordHashTest, UsesTheInstallationSalt) {
    ASSERT_EQ(strlen(installCryptSalt), 2u);
    for (const char* typed : {"secret", "ABCDEFGH", "x"}) {
        // crypt() puts the two salt characters before the 11 of the hash, and the stored form
        // omits them, hence the + 2.
        std::string expected = crypt(typed, installCryptSalt) + 2;
        EXPECT_EQ(hashOf(typed), expected);
        EXPECT_EQ(hashOf(typed).size(), 11u);
    }
    // The literal holds for this one salt only; under another one the comparison with crypt()
    // above has to do.
    if (strcmp(installCryptSalt, "Py") == 0) {
        EXPECT_EQ(hashOf("secret"), "bVah9uUjmy.");
    }
}

TEST(PasswordHashTest, InvalidSaltThrows) {
    // A DES salt is exactly two characters from letters, digits, "." and "/"; these have the wrong
    // length or a character outside that set.
    for (const char* salt : {"", "P", "P:", "P\n", "Pyx"})
        EXPECT_NE(thrownMessage([&] { hashOf("secret", salt); }), "") << salt;
}

TEST(PasswordHashTest, ThreadsHashAtTheSameTime) {
    const int threads = 8, each = 100;
    std::vector<std::string> expected;
    // Computed on one thread before the pool starts, so the threads only read it.
    for (int i = 0; i < each; i++) expected.push_back(hashOf(("pw" + std::to_string(i)).c_str(), "ab"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; i++) {
                // Each thread starts 13 passwords further on, thread 1 at 13 and thread 7 at 91,
                // so a result buffer shared between threads would show up as a wrong hash.
                int k = (i + t * 13) % each;
                if (hashOf(("pw" + std::to_string(k)).c_str(), "ab") != expected[k]) wrong++;
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST(PasswordHashTest, CurrentFormIsSaltedSha512) {
    std::vector<std::string> hashes;
    for (int i = 0; i < 3; i++) {
        String* h = newPasswordHash("same password");
        hashes.push_back(h->cstr());
        delete h;
    }
    for (const std::string& h : hashes) {
        // "$6$", 16 salt characters, "$", 86 characters of hash; no ":".
        ASSERT_EQ(h.size(), 3u + 16 + 1 + 86) << h;
        EXPECT_EQ(h.rfind("$6$", 0), 0u);
        EXPECT_EQ(h[19], '$');
        EXPECT_EQ(h.find(':'), std::string::npos);
        EXPECT_TRUE(isCurrentPasswordHash(h.c_str()));
    }
    // The same password must give different texts, as each call draws a new salt.
    EXPECT_NE(hashes[0], hashes[1]);
    EXPECT_NE(hashes[1], hashes[2]);
}

TEST(PasswordHashTest, MatchingBothForms) {
    String* current = newPasswordHash("abcdefghSECRET");
    std::string sha = current->cstr();
    delete current;
    std::string des = hashOf("abcdefghSECRET");
    struct Case {
        const char* typed;
        const std::string* stored;
        bool matches;
    } cases[] = {
        {"abcdefghSECRET", &sha, true},
        {"abcdefghWRONG", &sha, false},  // every character counts
        {"abcdefgh", &sha, false},
        {"", &sha, false},
        {"abcdefghSECRET", &des, true},
        {"abcdefghWRONG", &des, true},  // the old form keeps eight characters only
        {"abcdefgX", &des, false},
    };
    for (const Case& c : cases) EXPECT_EQ(passwordMatches(c.typed, c.stored->c_str()), c.matches) << c.typed;
    EXPECT_FALSE(isCurrentPasswordHash(des.c_str()));
    // Stored texts that are no hash match nothing.
    for (const char* stored : {"", "$6$", "$6$salt", "*", "short", "$1$x$y"})
        EXPECT_FALSE(passwordMatches("", stored)) << stored;
}

}  // namespace
}  // namespace pyrelle
