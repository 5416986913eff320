// The forecast of the drive queues, played on made-up queues with fixed job
// times: who takes which drive when, and when a job queued now would start.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "queues/StartPredictor.h"

namespace pyrelle {
namespace {

struct Case {
    const char* what;
    std::vector<StartPredictor::Drive> drives;
    std::map<int32_t, double> took;  // seconds of each job on any drive
    std::map<int32_t, double> starts;
    std::vector<double> queuedNow;
};

TEST(StartPredictorTest, PlaysTheQueuesForward) {
    const Case cases[] = {
        {"a free drive with nothing waiting", {{0, {}}}, {}, {}, {0}},
        {"a busy drive with nothing waiting", {{30, {}}}, {}, {}, {30}},
        {"jobs one after the other", {{30, {1, 2}}}, {{1, 100}, {2, 50}}, {{1, 30}, {2, 130}}, {180}},
        {"a free drive starts its first job now", {{0, {1, 2}}}, {{1, 10}, {2, 10}}, {{1, 0}, {2, 10}}, {20}},
        // Job 1 waits for both drives and takes the one free first; job 2,
        // behind it on drive 0 only, goes when drive 0's holder is done.
        {"a job takes whichever suitable drive is free first",
         {{50, {1, 2}}, {20, {1}}}, {{1, 100}, {2, 10}}, {{1, 20}, {2, 50}}, {60, 120}},
        // A job queued on both that heads the busier one is served by the other.
        {"a job served elsewhere leaves the queue",
         {{100, {1, 3}}, {10, {2, 1}}}, {{1, 40}, {2, 5}, {3, 7}}, {{2, 10}, {1, 15}, {3, 100}}, {107, 55}},
        {"on a tie the lower drive takes the job", {{5, {1}}, {5, {1}}}, {{1, 10}}, {{1, 5}}, {15, 5}},
    };
    for (const Case& c : cases) {
        auto took = c.took;
        auto f = StartPredictor::play(c.drives, [&took](int, int32_t n) { return took[n]; });
        EXPECT_EQ(f.starts, c.starts) << c.what;
        EXPECT_EQ(f.drives, c.queuedNow) << c.what;
    }
}

TEST(StartPredictorTest, TheTimeOfAJobDependsOnTheDrive) {
    // Drive 1 is twice as fast: it is free again before drive 0 and takes the third job too.
    std::vector<StartPredictor::Drive> drives = {{0, {1, 2, 3}}, {0, {1, 2, 3}}};
    auto f = StartPredictor::play(drives, [](int d, int32_t) { return d == 0 ? 20.0 : 10.0; });
    std::map<int32_t, double> starts = {{1, 0}, {2, 0}, {3, 10}};
    EXPECT_EQ(f.starts, starts);
    EXPECT_EQ(f.drives, (std::vector<double>{20, 20}));
}

TEST(StartPredictorTest, WithoutQueuesNothingIsForeseen) {
    // Before the queues exist there is no drive to speak of.
    EXPECT_TRUE(StartPredictor::now().empty());
    EXPECT_EQ(StartPredictor::startsIn(4), -1);
}

}  // namespace
}  // namespace pyrelle
