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
        std::string expected = crypt(typed, installCryptSalt) + 2;
        EXPECT_EQ(hashOf(typed), expected);
        EXPECT_EQ(hashOf(typed).size(), 11u);
    }
    if (strcmp(installCryptSalt, "Py") == 0) {
        EXPECT_EQ(hashOf("secret"), "bVah9uUjmy.");
    }
}

TEST(PasswordHashTest, InvalidSaltThrows) {
    for (const char* salt : {"", "P", "P:", "P\n", "Pyx"})
        EXPECT_NE(thrownMessage([&] { hashOf("secret", salt); }), "") << salt;
}

TEST(PasswordHashTest, ThreadsHashAtTheSameTime) {
    const int threads = 8, each = 100;
    std::vector<std::string> expected;
    for (int i = 0; i < each; i++) expected.push_back(hashOf(("pw" + std::to_string(i)).c_str(), "ab"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; i++) {
                int k = (i + t * 13) % each;
                if (hashOf(("pw" + std::to_string(k)).c_str(), "ab") != expected[k]) wrong++;
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace pyrelle
