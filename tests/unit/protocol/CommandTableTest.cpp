/*
 * Checks the table of protocol commands: its order, the lookup by name, names that must not be
 * found, and the argument limits and usage texts of its entries. Lookups are compared by address
 * with the entries between begin() and size(), so find must return the table's own entry and not a
 * copy.
 */
#include <gtest/gtest.h>
#include <strings.h>

#include "protocol/CommandTable.h"

namespace pyrelle {
namespace {

TEST(CommandTable, IsSortedWithoutRegardToCase) {
    const CommandEntry* e = CommandTable::begin();
    // The comparison is strict, so two names that differ only in case fail as well.
    for (int i = 1; i < CommandTable::size(); i++) {
        EXPECT_LT(strcasecmp(e[i - 1].name, e[i].name), 0) << e[i - 1].name << " / " << e[i].name;
    }
}

TEST(CommandTable, EveryEntryIsFoundInAnyCase) {
    const CommandEntry* e = CommandTable::begin();
    for (int i = 0; i < CommandTable::size(); i++) {
        std::string upper = e[i].name;
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        for (char& c : upper) c = (char)toupper((unsigned char)c);
        EXPECT_EQ(CommandTable::find(e[i].name), &e[i]);
        EXPECT_EQ(CommandTable::find(upper.c_str()), &e[i]) << upper;
    }
}

// "setAccept" is the beginning of several entries and "loginx" is an entry with a letter more, so
// a match on part of a name must not count.
TEST(CommandTable, LaterCommandsAreNotOffered) {
    // The project commands are recorded only while a project is open.
    for (const char* name : {"add", "mv", "rm", "type", "foo", "", "setAccept", "loginx", "burn"}) {
        EXPECT_EQ(CommandTable::find(name), nullptr) << name;
    }
}

// An entry without usage text gives a null pointer, not an empty string. minArgs is compared only
// for commands with an upper limit.
TEST(CommandTable, ArgumentRules) {
    static const struct {
        const char* name;
        int minArgs;
        int maxArgs;
        const char* usage;
    } rules[] = {
        {"changePassword", 1, 1, nullptr},
        {"login", 2, 2, nullptr},
        {"newAccount", 2, 2, nullptr},
        {"system", 0, 2, nullptr},
        {"user", 0, 2, nullptr},
        {"setProtocol", 1, 1, "invalid"},
        {"setCopies", 1, 1, "missing or invalid argument"},
        {"setSpeed", 1, 1, "missing or invalid argument"},
        {"setMedium", 1, 1, "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD-R-DL | DVD+R-DL | BD-R | BD-RE]"},
        {"setVolumeID", 1, 1, "setVolumeID <ID>"},
        {"setAcceptKey", 1, 1, "setAcceptKey <key>"},
        {"setWriteProtection", 1, 1, "setWriteProtection <key>"},
        {"setBootImage", 1, 1, "setBootImage <filename>"},
        {"noop", 0, CommandEntry::ANY, nullptr},
        {"quit", 0, CommandEntry::ANY, nullptr},
        {"setJoliet", 0, CommandEntry::ANY, nullptr},
        {"setVerify", 0, CommandEntry::ANY, nullptr},
    };
    for (const auto& r : rules) {
        const CommandEntry* e = CommandTable::find(r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(e->maxArgs, r.maxArgs) << r.name;
        if (r.maxArgs != CommandEntry::ANY) {
            EXPECT_EQ(e->minArgs, r.minArgs) << r.name;
        }
        if (r.usage == nullptr) {
            EXPECT_EQ(e->usage, nullptr) << r.name;
        } else {
            ASSERT_NE(e->usage, nullptr) << r.name;
            EXPECT_STREQ(e->usage, r.usage);
        }
    }
    // These commands are sent while the server waits for a medium, and the flag marks them as
    // giving no reply.
    for (const char* name : {"setAcceptEmptyCD", "setAcceptKey2", "setAcceptMedium", "setAcceptWithoutUserID"}) {
        ASSERT_NE(CommandTable::find(name), nullptr);
        EXPECT_TRUE(CommandTable::find(name)->flags & CommandEntry::NO_REPLY) << name;
    }
}

}  // namespace
}  // namespace pyrelle
