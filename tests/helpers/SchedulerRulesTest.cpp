/*
 * Tests the checks made before a process gets a real-time priority: the three request texts must
 * parse, and the target must belong to the caller. Both checks return an empty text for yes and a
 * reason otherwise.
 */
#include "SchedulerRules.h"

#include <gtest/gtest.h>

using namespace pyrelle::scheduler;

TEST(SchedulerRules, Requests)
{
    static const struct {
        const char *pid, *policy, *priority;
        bool ok;
    } cases[] = {
        {"1234", "RR", "97", true},   {"1234", "RR", "1", true},     {"1234", "RR", "99", true},
        {"1234", "RR", "0", false},   {"1234", "RR", "100", false},  {"1234", "FIFO", "97", false},
        {"1234", "rr", "97", false},  {"1234", "OTHER", "0", false}, {"0", "RR", "97", false},
        {"-1", "RR", "97", false},    {"12x", "RR", "97", false},    {"1234", "RR", "-5", false},
        {"", "RR", "97", false},      {"1234", "RR", "", false},     {"99999999999", "RR", "97", false},
    };
    for (const auto& c : cases) {
        Request r;
        // The limits 1 and 99 are passed in and both count as valid, so 0 and 100 are the nearest
        // refused values.
        std::string why = parseRequest(c.pid, c.policy, c.priority, 1, 99, r);
        EXPECT_EQ(why.empty(), c.ok) << c.pid << " " << c.policy << " " << c.priority << ": " << why;
    }
    Request r;
    ASSERT_EQ(parseRequest("42", "RR", "97", 1, 99, r), "");
    EXPECT_EQ(r.pid, 42);
    EXPECT_EQ(r.priority, 97);
}

TEST(SchedulerRules, TargetMustBeTheCallersProcess)
{
    uid_t uid = 0;
    // The Uid line lists the real, effective, saved and file system uids in that order, so a
    // setuid-root program started by 1000 still yields 1000.
    ASSERT_TRUE(realUidFromStatus("Name:\tcdrecord\nPid:\t5\nUid:\t1000\t0\t0\t0\nGid:\t1\n", uid));
    EXPECT_EQ(uid, 1000u);  // the real uid, not the effective one
    EXPECT_FALSE(realUidFromStatus("Name:\tx\n", uid));
    EXPECT_EQ(checkTarget(1000, 1000), "");
    EXPECT_NE(checkTarget(1000, 0), "");
    EXPECT_NE(checkTarget(0, 1000), "");
}
