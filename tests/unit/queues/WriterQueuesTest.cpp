/*
 * Checks how connections queue for the configured drives, how one of them reserves and releases a
 * drive, and what the shared status table records meanwhile. The fixture works on three globals:
 * the device table, the queues built from it and the status entries, so the table must be filled
 * before the queues are rebuilt. A test then enqueues connection numbers, lets a fake waiter stand
 * in for the waiting connection, and compares ranks, drive indexes and status entries. The last
 * test needs no fixture and uses a status table of its own.
 */
#include "queues/WriterQueues.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestFiles.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceTable.h"
#include "queues/Reservation.h"
#include "queues/WriterStatus.h"
#include "FakeWaiter.h"

namespace pyrelle {
namespace {

// Clears the entry first, so that nothing an earlier test set on this drive, such as an image
// file, remains beside the new speeds. A speed of 0 means the drive cannot handle that medium.
void setDrive(int i, const char* name, int32_t cd, int32_t cdr, int32_t cdrw, int32_t dvdPlusR) {
    DeviceEntry& d = deviceTable.getDevice(i);
    d.clear();
    d.name = name;
    d.speedCD = cd;
    d.speedCDR = cdr;
    d.speedCDRW = cdrw;
    d.speedDVDPlusR = dvdPlusR;
}

// Drive 0: a CD writer (CD-R 8x); drive 1: a DVD writer (CD-R 4x, DVD+R 4x).
class WriterQueuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        deviceTable.setDeviceCount(2);
        setDrive(0, "CD writer", 40, 8, 4, 0);
        setDrive(1, "DVD writer", 40, 4, 4, 4);
        // Must follow the setDrive calls, since the queues are made for the drives configured at
        // this moment.
        WriterQueues::rebuild();
        // The status table is global and rebuilding the queues is not relied on to reset it, so a
        // state or holder left by one test would otherwise reach the next.
        for (int i = 0; i < WriterStatus::ENTRIES; i++) {
            writerStatus[i].state = 0;
            writerStatus[i].setHolder(DriveHolder());
            writerStatus[i].reservedUntil = 0;
        }
    }
    void TearDown() override {
        delete writerQueues;
        // Leaves no dangling pointer behind for the next SetUp or for code that looks at the
        // global between tests.
        writerQueues = nullptr;
        deviceTable.setDeviceCount(0);
    }
    WriterQueues& wq() { return *writerQueues; }
};

TEST_F(WriterQueuesTest, EnqueueChoosesTheDrivesForMediumAndSpeed) {
    struct Case {
        const char* medium;
        int32_t speed;
        int32_t rank0;  // expected rank in drive 0's queue
        int32_t rank1;
        const char* failure;
    };
    // Rank 1000 is what a queue reports for a number it does not hold. CD-R at 8x suits only drive
    // 0, as drive 1 writes CD-R at 4x; at 4x both qualify and the number heads both queues. The
    // speed of -1 shows that comparing speeds is not enough: drive 0 has DVD+R speed 0, which
    // exceeds -1, yet must be refused.
    const Case cases[] = {
        {"CD-R", 8, 0, 1000, ""},
        {"CD-R", 4, 0, 0, ""},
        {"", 0, 0, 0, ""},            // served as CD-R at speed 1
        {"DVD+R", 4, 1000, 0, ""},
        {"DVD+R", 8, 1000, 1000, "No 8x DVD+R writer available!"},
        {"cd-r", 4, 1000, 1000, "No 4x cd-r writer available!"},  // case matters
        {"", 16, 1000, 1000, "No 16x  writer available!"},         // the message shows what was given
        {"DVD-RAM", 1, 1000, 1000, "No 1x DVD-RAM writer available!"},
        {"DVD+R", -1, 1000, 0, ""},  // a drive without the medium never qualifies
    };
    int32_t number = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.medium) + " " + std::to_string(c.speed));
        // A new number for each case, so that an entry left over from the case before would show
        // up as rank 1 instead of 0.
        number++;
        EXPECT_EQ(c.failure, thrownMessage([&] { wq().enqueue(number, c.medium, c.speed); }));
        EXPECT_EQ(c.rank0, wq().queue(0).getRank(number));
        EXPECT_EQ(c.rank1, wq().queue(1).getRank(number));
        // Also runs after a refused enqueue, so removing a number that is in no queue has to be
        // harmless.
        wq().remove(number);
        EXPECT_EQ(Queue::NOT_QUEUED, wq().getRank(number));
    }
}

TEST_F(WriterQueuesTest, RankIsTheBestPlaceAndTakeKeepsOneDrive) {
    wq().enqueue(1, "CD-R", 8);   // drive 0 only
    wq().enqueue(2, "DVD+R", 4);  // drive 1 only
    wq().enqueue(3, "CD-R", 4);   // both, behind one connection on each
    // Queue 0 holds 1, 3 and queue 1 holds 2, 3, so the better of the two places is 1.
    EXPECT_EQ(1, wq().getRank(3));
    EXPECT_EQ(-1, wq().take(3));  // not at a head: nothing changes
    EXPECT_EQ(1, wq().queue(0).getRank(3));
    EXPECT_EQ(1, wq().queue(1).getRank(3));

    wq().remove(2);  // drive 1 frees first
    EXPECT_EQ(0, wq().getRank(3));
    // Number 3 is now second on drive 0 and first on drive 1. Taking it returns drive 1, drops it
    // from queue 0 and keeps its place at the head of queue 1.
    EXPECT_EQ(1, wq().take(3));
    EXPECT_EQ(Queue::NOT_QUEUED, wq().queue(0).getRank(3));
    EXPECT_EQ(0, wq().queue(1).getRank(3));
    EXPECT_EQ(0, wq().queue(0).getRank(1));
}

TEST_F(WriterQueuesTest, RebuildMakesEmptyQueuesForTheConfiguredDrives) {
    wq().enqueue(5, "CD-R", 1);
    deviceTable.setDeviceCount(3);
    setDrive(2, "third", 1, 1, 1, 1);
    // The rebuild discards waiting numbers: 5 is gone afterwards, and drive 2 gets a queue only
    // through this call.
    WriterQueues::rebuild();
    EXPECT_EQ(3, wq().getQueueCount());
    EXPECT_EQ(Queue::NOT_QUEUED, wq().getRank(5));
    wq().enqueue(6, "DVD+R", 1);
    EXPECT_EQ(0, wq().queue(2).getRank(6));
}

TEST_F(WriterQueuesTest, ReserveWaitsForAFreeDriveAndMarksIt) {
    // Two suitable drives with one connection ahead on each; the new one is
    // served by whichever frees first and leaves the other queue.
    wq().enqueue(1, "CD-R", 8);
    wq().enqueue(2, "DVD+R", 4);
    wq().enqueue(3, "CD-R", 4);
    FakeWaiter w(3);
    w.onPass = [&](int pass) {
        // Frees drive 1 during the second pass, while connection 1 still blocks drive 0.
        if (pass == 2) wq().remove(2);
    };
    EXPECT_EQ(1, reserveDevice(w, 3));
    // One hint only, although the wait reaches a second pass: an unchanged rank is not announced
    // again.
    EXPECT_EQ((std::vector<std::string>{"rank 1"}), w.getHints());
    EXPECT_EQ(1, w.writerIndex);
    EXPECT_EQ(-1, w.readerIndex);
    EXPECT_EQ(WriterStatusEntry::RESERVED, (int32_t)writerStatus[1].state);
    EXPECT_EQ("user3", writerStatus[1].getHolder().user);
    EXPECT_EQ("burnSession", writerStatus[1].getHolder().command);
    EXPECT_EQ(0, (int32_t)writerStatus[1].reservedUntil);
    EXPECT_EQ(Queue::NOT_QUEUED, wq().queue(0).getRank(3));
    EXPECT_EQ(0, wq().queue(1).getRank(3));  // held: stays at the head

    releaseDevice(1, 3);
    EXPECT_EQ(WriterStatusEntry::FREE, (int32_t)writerStatus[1].state);
    EXPECT_EQ(Queue::NOT_QUEUED, wq().getRank(3));
}

TEST_F(WriterQueuesTest, AReaderIsReservedUnderTheNegativeNumber) {
    wq().enqueue(-4, "CD", 1);
    FakeWaiter w(4);
    // The sign of the number decides which index of the waiter is filled in. Both drives have a CD
    // speed of 40, so -4 heads both queues and the lower drive is chosen.
    EXPECT_EQ(0, reserveDevice(w, -4));
    EXPECT_EQ(0, w.readerIndex);
    EXPECT_EQ(-1, w.writerIndex);
    releaseDevice(0, -4);
    EXPECT_EQ(Queue::NOT_QUEUED, wq().getRank(-4));
}

TEST_F(WriterQueuesTest, CancelledReservationsSayWhatWasAwaited) {
    wq().enqueue(1, "CD-R", 8);
    wq().enqueue(2, "CD-R", 8);
    // At 8x only drive 0 qualifies, so its queue is 1, 2, -2 and neither waiter can reach the head
    // before being cancelled.
    wq().enqueue(-2, "CD-R", 8);
    FakeWaiter w(2);
    w.cancelAtPass = 1;
    EXPECT_EQ("waiting for writer cancelled", thrownMessage([&] { reserveDevice(w, 2); }));
    FakeWaiter r(2);
    r.cancelAtPass = 1;
    EXPECT_EQ("waiting for reader cancelled", thrownMessage([&] { reserveDevice(r, -2); }));
    EXPECT_EQ(WriterStatusEntry::FREE, (int32_t)writerStatus[0].state);
    EXPECT_EQ(-1, w.writerIndex);
}

TEST_F(WriterQueuesTest, ABusyDriveIsNotTakenOver) {
    writerStatus[0].state = WriterStatusEntry::WRITING;
    wq().enqueue(8, "CD-R", 8);
    FakeWaiter w(8);
    // Number 8 is at the head, so the drive index is still returned, but the entry keeps its
    // WRITING state and gets no holder, and the waiter's index stays -1.
    EXPECT_EQ(0, reserveDevice(w, 8));
    EXPECT_EQ(-1, w.writerIndex);
    EXPECT_EQ(WriterStatusEntry::WRITING, (int32_t)writerStatus[0].state);
    EXPECT_EQ("", writerStatus[0].getHolder().user);
}

TEST_F(WriterQueuesTest, ReleaseAfterASessionBurnEmptiesTheImageFile) {
    ScratchDir dir("pyrelle-wq");
    ASSERT_FALSE(dir.path.empty());
    std::string image = dir / "cdimage0.iso";
    // PyrelleConfig must name a writable file, because each case overwrites it with its own
    // settings.
    std::string cfg = getenv("PyrelleConfig");
    struct Case {
        const char* settings;
        bool emptied;
    };
    const Case cases[] = {
        {"removeSessions=on\nimageOnTheFly=off\n", true},
        {"removeSessions=off\nimageOnTheFly=off\n", false},
        {"removeSessions=on\nimageOnTheFly=on\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        FILE* f = fopen(cfg.c_str(), "w");
        fputs(c.settings, f);
        fclose(f);
        config.readFiles();
        // Set after the settings are read, so that the count and image path under test are the
        // ones in force. The speeds from SetUp are still needed, as enqueue at 8x would throw
        // without them.
        deviceTable.setDeviceCount(2);
        deviceTable.getDevice(0).imageFile = image.c_str();
        // Rewritten for each case, since the first one empties it; "image bytes" is 11 bytes long.
        f = fopen(image.c_str(), "w");
        fputs("image bytes", f);
        fclose(f);
        wq().enqueue(9, "CD-R", 8);
        releaseDevice(0, 9, true);
        struct stat st;
        // The file must still exist: it is cut to length 0, not deleted.
        ASSERT_EQ(0, stat(image.c_str(), &st));
        EXPECT_EQ(c.emptied ? 0 : 11, st.st_size);
        EXPECT_EQ(Queue::NOT_QUEUED, wq().getRank(9));
    }
}

TEST(WriterStatusTable, StartsFreeWithAFullBufferAndKnowsStarvingWriters) {
    // Only this test looks at the table before anything changed it.
    WriterStatus table;
    for (int i = 0; i < WriterStatus::ENTRIES; i++) {
        EXPECT_EQ(100, (int32_t)table[i].fifo);
        EXPECT_EQ(0, (int32_t)table[i].state);
        EXPECT_EQ(0, (int32_t)table[i].percent);
        EXPECT_EQ(0, (int32_t)table[i].reservedUntil);
        EXPECT_EQ("", table[i].getHolder().user);
    }
    EXPECT_FALSE(table.writerStarving(2));
    table[1].state = WriterStatusEntry::WRITING;
    EXPECT_FALSE(table.writerStarving(2));  // buffer full
    table[1].fifo = 99;
    EXPECT_TRUE(table.writerStarving(2));
    // The argument is a count of writers, so 1 covers entry 0 alone and the starving entry 1 is
    // not looked at.
    EXPECT_FALSE(table.writerStarving(1));  // not a configured writer
    table[1].state = WriterStatusEntry::FIXATING;
    EXPECT_FALSE(table.writerStarving(2));
    for (int outside : {-1, 20}) {
        EXPECT_EQ("WriterStatus: no entry for drive " + std::to_string(outside),
                  thrownMessage([&] { table[outside]; }));
    }
}

}  // namespace
}  // namespace pyrelle
