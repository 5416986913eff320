// Uploads into different sessions at the same time: the store writes their
// bytes outside its lock and keeps the accounting, the limits, eviction and
// the recorder pause as if they were written one after another.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "SpoolFixture.h"

namespace pyrelle {
namespace {

using std::chrono::milliseconds;

// Piece sizes of a thread, the same in every run.
std::vector<int32_t> pieceSizes(int thread, int count, int32_t largest) {
    std::vector<int32_t> sizes;
    uint32_t x = 2463534242u + (uint32_t)thread * 7919u;
    for (int i = 0; i < count; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        sizes.push_back((int32_t)(x % (uint32_t)largest) + 1);
    }
    return sizes;
}

int32_t roundedUp(int64_t bytes) { return (int32_t)((bytes + 1023) / 1024); }

class StoreParallelTest : public SpoolTest {
protected:
    // Every session gets a waiter of its own; the store keeps their numbers.
    Session* open(const std::string& name) {
        waiters.emplace_back(new FakeWaiter((int32_t)waiters.size() + 1));
        return theStore->createSession(*waiters.back(), name.c_str(), "u", true);
    }

    std::vector<std::unique_ptr<FakeWaiter>> waiters;
};

TEST_F(StoreParallelTest, ManyThreadsEndWithExactlyTheKilobytesOfTheRounding) {
    const int threads = 12;
    configure("maxOpenSessions=" + std::to_string(threads) + "\n");
    makeStore();
    std::vector<Session*> sessions;
    for (int t = 0; t < threads; t++) sessions.push_back(open("s" + std::to_string(t)));
    std::vector<int32_t> expectedKB(threads, 0);
    std::vector<std::vector<int64_t>> expectedSizes(threads);
    std::string bytes(70000, 'p');
    std::vector<std::string> failures(threads);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            Session* s = sessions[t];
            try {
                for (int f = 0; f < 3; f++) {
                    s->putFileStart(("d/f" + std::to_string(f)).c_str());
                    int64_t size = 0;
                    for (int32_t n : pieceSizes(t * 3 + f, 150, (int32_t)bytes.size())) {
                        s->putFileContinue(bytes.data(), n);
                        size += n;
                        expectedKB[t] += roundedUp(n);  // rounded per call
                    }
                    s->putFileEnd(0600, 0);
                    expectedSizes[t].push_back(size);
                }
            } catch (Exception* e) {
                failures[t] = e->message.cstr();
                delete e;
            }
        });
    }
    for (std::thread& w : workers) w.join();

    int64_t total = 0;
    for (int t = 0; t < threads; t++) {
        SCOPED_TRACE(t);
        EXPECT_EQ("", failures[t]);
        EXPECT_EQ(expectedKB[t], sessions[t]->getSizeInKBytes());
        total += expectedKB[t];
        for (int f = 0; f < 3; f++) {
            std::string path = spool + "/u-s" + std::to_string(t) + "/track001/d/f" + std::to_string(f);
            EXPECT_EQ(expectedSizes[t][f], sizeOf(path));
        }
    }
    EXPECT_EQ(total, theStore->getSizeInKBytes());
    for (int t = 0; t < threads; t++) {
        delete sessions[t];
        EXPECT_EQ("sizeInKBytes=" + std::to_string(expectedKB[t]) + "\nfiles=3\ntracks=1\n",
                  readFile(spool + "/u-s" + std::to_string(t) + "/Pyrelle.info"));
    }
    EXPECT_EQ(total, theStore->getSizeInKBytes());
}

// The recorder pause holds every upload, in whatever thread, and lets them
// all go on once the recorder's buffer is full again.
TEST_F(StoreParallelTest, TheRecorderPauseStopsEveryUploadAndResumesThemAll) {
    const int threads = 6;
    makeStore();
    deviceTable.setDeviceCount(2);
    std::vector<int> fds;
    for (int t = 0; t < threads; t++) {
        fds.push_back(::open((spool + "/data" + std::to_string(t)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(fds.back(), 0);
    }
    std::unique_ptr<std::atomic<int>[]> writes(new std::atomic<int>[threads]);
    for (int t = 0; t < threads; t++) writes[t] = 0;
    std::atomic<bool> stop(false);
    std::string piece(16384, 'r');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            while (!stop) {
                theStore->write(piece.data(), (int32_t)piece.size(), fds[t]);
                writes[t]++;
                std::this_thread::sleep_for(milliseconds(5));
            }
        });
    }
    auto counts = [&] {
        std::vector<int> c;
        for (int t = 0; t < threads; t++) c.push_back(writes[t]);
        return c;
    };
    auto allAdvancedBeyond = [&](const std::vector<int>& before) {
        std::vector<int> now = counts();
        for (int t = 0; t < threads; t++) {
            if (now[t] <= before[t]) return false;
        }
        return true;
    };

    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(allAdvancedBeyond(std::vector<int>(threads, 0)));
    writerStatus[1].state = WriterStatusEntry::WRITING;  // the second drive starves
    writerStatus[1].fifo = 50;
    std::this_thread::sleep_for(milliseconds(200));  // the pieces already under way end
    std::vector<int> paused = counts();
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(paused, counts());

    writerStatus[1].fifo = 100;
    auto start = std::chrono::steady_clock::now();
    while (!allAdvancedBeyond(paused) && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(allAdvancedBeyond(paused));
    EXPECT_LE(std::chrono::steady_clock::now() - start, milliseconds(1300));

    // Leaving the writing state ends the pause as well.
    writerStatus[1].fifo = 10;
    std::this_thread::sleep_for(milliseconds(200));
    paused = counts();
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(paused, counts());
    writerStatus[1].state = WriterStatusEntry::FREE;
    start = std::chrono::steady_clock::now();
    while (!allAdvancedBeyond(paused) && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(allAdvancedBeyond(paused));

    stop = true;
    for (std::thread& w : workers) w.join();
    int64_t stored = 0;
    for (int t = 0; t < threads; t++) {
        close(fds[t]);
        EXPECT_EQ((int64_t)writes[t] * (int64_t)piece.size(), sizeOf(spool + "/data" + std::to_string(t)));
        stored += (int64_t)writes[t] * 16;
    }
    EXPECT_EQ(stored, theStore->getSizeInKBytes());
}

// A spool on a small file system of its own (a tmpfs made by the test), so
// that the disk really fills.
class FullDiskTest : public StoreParallelTest {
protected:
    void SetUp() override {
        StoreParallelTest::SetUp();
        static bool privateMounts = false;
        if (!privateMounts) {
            // The mounts of this process vanish with it, also when it crashes.
            privateMounts = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        }
    }

    void TearDown() override {
        delete theStore;
        theStore = nullptr;
        if (mounted) umount2(spool.c_str(), MNT_DETACH);
        StoreParallelTest::TearDown();
    }

    bool mountSpool(int mib) {
        std::string options = "size=" + std::to_string(mib) + "m,mode=0700";
        mounted = mount("tmpfs", spool.c_str(), "tmpfs", 0, options.c_str()) == 0;
        return mounted;
    }

    int64_t freeBytes() {
        struct statvfs fs;
        if (statvfs(spool.c_str(), &fs) != 0) return -1;
        return (int64_t)fs.f_bavail * (int64_t)fs.f_frsize;
    }

    // A closed session holding one file of kb kilobytes, counted as such.
    void makeClosedSession(const std::string& id, int kb, time_t age) {
        makeSession(id, "sizeInKBytes=" + std::to_string(kb) + "\nfiles=1\ntracks=1\n");
        std::string track = spool + "/" + id + "/track001";
        ASSERT_EQ(0, mkdir(track.c_str(), 0700));
        writeText(track + "/f", std::string((size_t)kb * 1024, 'c'));
        setAge(spool + "/" + id, age);
    }

    struct Upload {
        Session* session = nullptr;
        int64_t written = 0;
        std::string failure;
        int closedLeftAtFailure = -1;
        std::string endRefused;
    };

    int closedSessionsLeft() {
        int n = 0;
        for (const char* id : {"u-c0", "u-c1", "u-c2", "u-c3"}) n += exists(spool + "/" + id) ? 1 : 0;
        return n;
    }

    // Each upload writes pieces of 256 KiB into its session until it has
    // stored want bytes or a write failed.
    void runUploads(std::vector<Upload>& uploads, int64_t want) {
        std::string piece(256 * 1024, 'n');
        std::vector<std::thread> workers;
        for (Upload& u : uploads) {
            workers.emplace_back([&] {
                try {
                    u.session->putFileStart("big");
                    while (u.written < want) {
                        u.session->putFileContinue(piece.data(), (int32_t)piece.size());
                        u.written += (int64_t)piece.size();
                    }
                } catch (Exception* e) {
                    u.closedLeftAtFailure = closedSessionsLeft();
                    u.failure = e->message.cstr();
                    delete e;
                }
                // A refused upload is refused to its end.
                try {
                    u.session->putFileEnd(0600, 0);
                    if (!u.failure.empty()) u.endRefused = "closed";
                } catch (Exception* e) {
                    u.endRefused = e->message.cstr();
                    delete e;
                }
            });
        }
        for (std::thread& w : workers) w.join();
    }

    // What the store counts is on disk: every upload's file (none of a
    // refused one), and the closed sessions that are left.
    void expectAccountingEqualsDisk(const std::vector<Upload>& uploads) {
        int64_t kb = 0;
        for (size_t i = 0; i < uploads.size(); i++) {
            std::string path = spool + "/u-o" + std::to_string(i) + "/track001/big";
            int64_t size = sizeOf(path);
            if (uploads[i].failure.empty()) {
                EXPECT_EQ(uploads[i].written, size) << i;
            } else {
                EXPECT_FALSE(exists(path)) << i;
                EXPECT_EQ(uploads[i].failure, uploads[i].endRefused) << i;
                size = 0;
            }
            EXPECT_EQ(size / 1024, uploads[i].session->getSizeInKBytes()) << i;
            kb += size / 1024;
        }
        for (const char* id : {"u-c0", "u-c1", "u-c2", "u-c3"}) {
            if (exists(spool + "/" + id)) kb += sizeOf(spool + "/" + id + "/track001/f") / 1024;
        }
        EXPECT_EQ(kb, theStore->getSizeInKBytes());
    }

    bool mounted = false;
};

TEST_F(FullDiskTest, AFullDiskEvictsClosedSessionsOldestFirstWhileUploadsRunInParallel) {
    if (!mountSpool(24)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    configure("maxOpenSessions=4\n");
    for (int k = 0; k < 4; k++) makeClosedSession("u-c" + std::to_string(k), 3072, 400 - 100 * k);
    makeStore();
    EXPECT_EQ(4 * 3072, theStore->getSizeInKBytes());
    std::vector<Upload> uploads(4);
    for (size_t i = 0; i < uploads.size(); i++) uploads[i].session = open("o" + std::to_string(i));

    // 12 MiB closed and 4 x 4 MiB new on 24 MiB: some closed sessions must go.
    runUploads(uploads, 4 << 20);
    for (const Upload& u : uploads) EXPECT_EQ("", u.failure);
    int left = closedSessionsLeft();
    EXPECT_LT(left, 4);
    EXPECT_GT(left, 0);
    // Least recently used first: what is left are the newest.
    for (int k = 0; k < 4; k++) EXPECT_EQ(k >= 4 - left, exists(spool + "/u-c" + std::to_string(k))) << k;
    expectAccountingEqualsDisk(uploads);
    for (Upload& u : uploads) delete u.session;
}

TEST_F(FullDiskTest, AFullDiskFailsParallelUploadsOnlyWhenNothingIsLeftToRemove) {
    if (!mountSpool(16)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    configure("maxOpenSessions=4\n");
    for (int k = 0; k < 4; k++) makeClosedSession("u-c" + std::to_string(k), 2048, 400 - 100 * k);
    makeStore();
    std::vector<Upload> uploads(4);
    for (size_t i = 0; i < uploads.size(); i++) uploads[i].session = open("o" + std::to_string(i));

    // 8 MiB closed and 4 x 6 MiB new on 16 MiB.
    int64_t room = freeBytes() + (8 << 20);
    runUploads(uploads, 6 << 20);
    int failed = 0;
    for (const Upload& u : uploads) {
        if (u.failure.empty()) continue;
        failed++;
        EXPECT_EQ("out of disk space", u.failure);
        EXPECT_EQ(0, u.closedLeftAtFailure);
    }
    // The disk was used up to its last pieces, not given up early: when the
    // first upload failed, the files of all four filled it (the refused ones
    // are deleted since).
    int64_t written = 0;
    for (const Upload& u : uploads) written += u.written;
    EXPECT_GE(written, room - 4 * 256 * 1024 - 64 * 1024);
    EXPECT_GT(failed, 0);
    EXPECT_EQ(0, closedSessionsLeft());
    expectAccountingEqualsDisk(uploads);
    for (Upload& u : uploads) delete u.session;
}

// statvfs is not asked for every piece, yet the reserve holds as when it was:
// uploads stop when the free blocks no longer exceed it, a piece in flight
// per upload at most beyond.
TEST_F(FullDiskTest, TheReserveHoldsThoughTheDiskIsNotAskedForEveryPiece) {
    if (!mountSpool(32)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    configure("maxOpenSessions=3\nreservedMBytes=20\n");
    makeClosedSession("u-c0", 2048, 300);
    makeStore();
    std::vector<Upload> uploads(3);
    for (size_t i = 0; i < uploads.size(); i++) uploads[i].session = open("o" + std::to_string(i));
    int64_t reserve = 20 << 20;
    int64_t room = freeBytes() - reserve + 2048 * 1024;  // the closed session can go

    runUploads(uploads, 16 << 20);
    int64_t written = 0;
    for (const Upload& u : uploads) {
        EXPECT_EQ("out of disk space", u.failure);
        written += u.written;
    }
    EXPECT_FALSE(exists(spool + "/u-c0"));
    const int64_t slack = 3 * (256 * 1024 + 8192);  // one piece in flight per upload, and its blocks
    EXPECT_GE(freeBytes(), reserve - slack);
    EXPECT_GE(written, room - slack);
    expectAccountingEqualsDisk(uploads);
    for (Upload& u : uploads) delete u.session;
}

}  // namespace
}  // namespace pyrelle
