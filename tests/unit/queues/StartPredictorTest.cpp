// The forecast of the drive queues, played on made-up queues with fixed job
// times: who takes which drive when, and when a job queued now would start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "devices/DeviceTable.h"
#include "recording/CdrecordParser.h"
#include "queues/DriveSpeeds.h"
#include "queues/QueuedJobs.h"
#include "queues/StartPredictor.h"
#include "queues/WriterQueues.h"
#include "queues/WriterStatus.h"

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

// Drive index of the table, cleared and named, writing CD-R at cdr.
DeviceEntry& writer(int index, const char* name, int32_t cdr) {
    DeviceEntry& d = deviceTable.getDevice(index);
    d.clear();
    d.name = name;
    d.speedCDR = cdr;
    return d;
}

// A running job's time left: its measure while it keeps to it; past it, the
// pace of its write when known, else as much again as it is late (up to its
// estimate again); never nothing while it holds the drive.
TEST(StartPredictorTest, ARunningJobHasTimeLeftUntilItEnds) {
    struct {
        const char* what;
        double estimate, busy, writeLeft, expected;
    } cases[] = {
        {"on time, no pace", 100, 40, -1, 60},
        {"on time, the measure leaves more than the pace", 100, 40, 20, 60},
        {"slower than measured: the pace holds", 100, 40, 90, 90},
        {"late by 30 s, no pace", 100, 130, -1, 30},
        {"late by more than its estimate", 100, 500, -1, 100},
        {"late, the pace says 12 s", 100, 130, 12, 12},
        {"at its estimate: a little is left", 100, 100, -1, 10},
        {"a long job's little is half a minute", 1000, 1000, 0, 30},
        {"a job of no time still has a second", 0, 5, -1, 1},
        {"a short job's little is a second", 5, 5, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(StartPredictor::remaining(c.estimate, c.busy, c.writeLeft), c.expected) << c.what;
    }
    // From 10 % to 30 % in 10 s: the 70 % left take 35 s.
    EXPECT_DOUBLE_EQ(StartPredictor::writeLeft(10, 100, 30, 110), 35);
    EXPECT_DOUBLE_EQ(StartPredictor::writeLeft(0, 0, 100, 50), 0);
    // Not moved, or gone back: unknown.
    EXPECT_EQ(StartPredictor::writeLeft(30, 100, 30, 110), -1);
    EXPECT_EQ(StartPredictor::writeLeft(30, 100, 10, 110), -1);
    EXPECT_EQ(StartPredictor::writeLeft(10, 100, 30, 100), -1);
}

// The process-wide queues read as the page and the API read them: drive 0
// (CD-R 8x) and drive 1 (CD-R 4x, DVD+R 4x) are both busy; two CD-R jobs
// wait for either, one of a known size, one of none. Before any measure a
// drive is taken to write at a quarter of its rated speed.
TEST(StartPredictorTest, ReadsTheHoldersAndTheWaitingJobsOfTheQueues) {
    deviceTable.setDeviceCount(2);
    writer(0, "CD writer", 8);
    writer(1, "DVD writer", 4).speedDVDPlusR = 4;
    WriterQueues::rebuild();
    auto job = [](const char* medium, int64_t bytes, const char* user) {
        QueuedJobs::Job j;
        j.medium = medium;
        j.bytes = bytes;
        j.user = user;
        return j;
    };
    // Holders: 20 s of CD-R at 2x, 8 s of DVD+R at 1x.
    queuedJobs.add(1, job("CD-R", 153600 * 20 * 2, "one"));
    queuedJobs.add(4, job("DVD+R", 1385000 * 8, "four"));
    writerQueues->enqueue(1, "CD-R", 0);
    writerQueues->enqueue(4, "DVD+R", 0);
    ASSERT_EQ(writerQueues->take(1), 0);
    ASSERT_EQ(writerQueues->take(4), 1);
    queuedJobs.held(1);
    queuedJobs.held(4);
    writerStatus[0].state = WriterStatusEntry::WRITING;
    writerStatus[1].state = WriterStatusEntry::RESERVED;
    // 40 s at 1x on the DVD writer; a whole CD at 2x on the CD writer.
    queuedJobs.add(2, job("CD-R", 153600 * 40, "two"));
    queuedJobs.add(3, job("CD-R", -1, "three"));
    writerQueues->enqueue(2, "CD-R", 0);
    writerQueues->enqueue(3, "CD-R", 0);

    std::vector<StartPredictor::DriveView> drives = StartPredictor::now();
    ASSERT_EQ(drives.size(), 2u);
    ASSERT_EQ(drives[0].jobs.size(), 2u);
    const StartPredictor::JobView& two = drives[0].jobs[0];
    const StartPredictor::JobView& three = drives[0].jobs[1];
    EXPECT_EQ((std::vector<int32_t>{two.number, three.number}), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(two.medium, "CD-R");
    EXPECT_EQ(two.bytes, 153600 * 40);
    EXPECT_EQ(two.user, "two");
    EXPECT_EQ(three.bytes, -1);
    // Job 2 takes the DVD writer, free first; job 3 the CD writer after it.
    EXPECT_NEAR(two.startsIn, 8, 0.5);
    EXPECT_NEAR(three.startsIn, 20, 0.5);
    EXPECT_NEAR(drives[0].startsIn, 20 + 737280000.0 / (153600 * 2), 0.5);
    EXPECT_NEAR(drives[1].startsIn, 48, 0.5);
    EXPECT_NEAR(StartPredictor::startsIn(3), 20, 0.5);
    // A holder waits for nothing.
    EXPECT_EQ(StartPredictor::startsIn(1), -1);

    // The holder of the DVD writer waits for its disc: the wait is no work.
    queuedJobs.pause(4, true);
    double before = StartPredictor::startsIn(2);
    usleep(300000);
    EXPECT_NEAR(StartPredictor::startsIn(2), before, 0.1);
    queuedJobs.pause(4, false);

    for (int32_t n : {1, 2, 3, 4}) queuedJobs.remove(n);
    writerStatus[0].state = WriterStatusEntry::FREE;
    writerStatus[1].state = WriterStatusEntry::FREE;
    delete writerQueues;
    writerQueues = nullptr;
    deviceTable.setDeviceCount(0);
}

// What a job does sets its time: a fast blank is short whatever the disc
// (the time a blank is allowed before it is measured, then its measure), a
// full blank goes over the whole disc, a copy counts as a full disc until
// its source's length is known. Each job alone waits on a free drive, so
// a job queued now starts when it is done.
TEST(StartPredictorTest, BlanksAndCopiesTakeWhatTheyDo) {
    deviceTable.setDeviceCount(1);
    DeviceEntry& rw = writer(0, "Rewriter of the kinds test", 8);
    rw.speedCDRW = 8;
    WriterQueues::rebuild();
    auto alone = [](QueuedJobs::Kind kind, const char* medium, int64_t bytes) {
        QueuedJobs::Job j;
        j.kind = kind;
        j.medium = medium;
        j.bytes = bytes;
        queuedJobs.add(7, j);
        writerQueues->enqueue(7, medium, 0);
        double took = StartPredictor::now()[0].startsIn;
        writerQueues->remove(7);
        queuedJobs.remove(7);
        return took;
    };
    const double fullCD = 737280000.0 / (153600 * 2);  // a quarter of 8x before a measure
    EXPECT_DOUBLE_EQ(alone(QueuedJobs::FAST_BLANK, "CD-RW", -1), CdrecordParser::blankSeconds("fast", 8, 0));
    EXPECT_NEAR(alone(QueuedJobs::FULL_BLANK, "CD-RW", -1), fullCD, 0.5);
    EXPECT_NEAR(alone(QueuedJobs::COPY, "CD-R", -1), fullCD, 0.5);
    EXPECT_NEAR(alone(QueuedJobs::COPY, "CD-R", 153600 * 2 * 30), 30, 0.5);

    // Measured blanks are their own, beside the writes of the medium.
    driveSpeeds.record(rw.name.cstr(), "CD-RW fast blank", 0, 12);
    driveSpeeds.record(rw.name.cstr(), "CD-RW full blank", 737280000, 500);
    EXPECT_NEAR(alone(QueuedJobs::FAST_BLANK, "CD-RW", -1), 12, 0.01);
    EXPECT_NEAR(alone(QueuedJobs::FULL_BLANK, "CD-RW", -1), 500, 0.01);
    EXPECT_NEAR(alone(QueuedJobs::WRITE, "CD-RW", 153600 * 2 * 30), 30, 0.5);

    delete writerQueues;
    writerQueues = nullptr;
    deviceTable.setDeviceCount(0);
}

TEST(StartPredictorTest, WithoutQueuesNothingIsForeseen) {
    // Before the queues exist there is no drive to speak of.
    EXPECT_TRUE(StartPredictor::now().empty());
    EXPECT_EQ(StartPredictor::startsIn(4), -1);
}

}  // namespace
}  // namespace pyrelle
