/*
 * Checks the two decisions made before a job's owner is mailed: whether the finished job deserves
 * a mail, and whether the address may be handed to the mail program. Both are static functions
 * tested from tables, with no mail sent.
 */
#include "protocol/OwnerMail.h"

#include <gtest/gtest.h>

namespace pyrelle {
namespace {

TEST(OwnerMail, WhichJobsAreMailed) {
    struct Case {
        bool installed, offline;
        time_t seconds;
        int limit;
        bool wanted;
    };
    // A missing mail program overrules everything, then an offline job is accepted whatever the
    // limit. Otherwise the time must reach a limit that is not negative: 1800 seconds against 1800
    // is enough.
    const Case cases[] = {
        {true, true, 5, 1800, true},      // offline: whatever it took
        {true, false, 5, 1800, false},    // short, with its client
        {true, false, 1800, 1800, true},  // long enough
        {true, false, 0, 0, true},        // 0: every burn
        {true, false, 99999, -1, false},  // -1: offline burns alone
        {true, true, 1, -1, true},
        {false, true, 99999, 0, false},   // installed without it
    };
    for (const Case& c : cases)
        EXPECT_EQ(OwnerMail::wanted(c.installed, c.offline, c.seconds, c.limit), c.wanted)
            << c.installed << c.offline << " " << c.seconds << " " << c.limit;
}

TEST(OwnerMail, OnlyPlainAddressesReachTheMailProgram) {
    const char* const taken[] = {"alice@example.org", "a.b+tag@mail.example.org", "x@y", "o'neil@example.org"};
    for (const char* a : taken) EXPECT_TRUE(OwnerMail::validAddress(a)) << a;
    // A leading dash could be taken for an option on a command line.
    const char* const refused[] = {"",          "alice",           "@example.org",       "alice@",
                                   "a@b@c",     "-f@example.org",  "a b@example.org",    "a@example.org\n",
                                   "a\t@b",     "\"a\"@example.org", "a<b>@example.org", "a\\b@example.org",
                                   "a;b@example.org", "a@b,c@d",   "caf\xc3\xa9@example.org"};
    for (const char* a : refused) EXPECT_FALSE(OwnerMail::validAddress(a)) << a;
    EXPECT_FALSE(OwnerMail::validAddress(nullptr));
    // These 255 characters have an accepted form, so length alone refuses them.
    EXPECT_FALSE(OwnerMail::validAddress((std::string(250, 'a') + "@b.cd").c_str()));
}

}  // namespace
}  // namespace pyrelle
