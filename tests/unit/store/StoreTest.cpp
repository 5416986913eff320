/*
 * Runs a session store against real directories and files in a temporary spool and compares its
 * counters with what is on disk. Tests put the settings and ready-made sessions in place before
 * makeStore, because the store checks the spool directory and counts the sessions it finds when it
 * is made. From then on sessions are opened through createSession with a waiter, uploads grow
 * them, and deleting the Session closes it and frees its slot. Failures arrive as a thrown
 * Exception*, whose text thrownMessage returns for comparison.
 */
#include "store/Store.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SpoolFixture.h"

namespace pyrelle {
namespace {

// An id that would have to be cut is refused: two users whose names share
// the first 63 characters would otherwise reach each other's sessions.
TEST(SessionId, ReplacesSeparatorsAndRefusesWhatItWouldHaveToCut) {
    struct Case {
        std::string user, name, id;  // id "" : refused
    };
    // The rows sit on both sides of a limit of 64 characters for the whole id, hyphen included:
    // "bob" with 60 characters gives 3 + 1 + 60 = 64 and passes, with 61 it is refused. Since "/"
    // and "-" inside either part turn into "_", the joining hyphen is the only one in an id, so
    // user "a-b" cannot run into user "a" with a session "b-...".
    const Case cases[] = {
        {"a/b", "x-y", "a_b-x_y"},
        {":anna", "0007", ":anna-0007"},
        {"a-b", "c/d/e", "a_b-c_d_e"},
        {std::string(63, 'u'), "", std::string(63, 'u') + "-"},  // the longest user part, the longest id
        {std::string(62, 'u'), "x", std::string(62, 'u') + "-x"},
        {"bob", std::string(60, 'n'), "bob-" + std::string(60, 'n')},
        {std::string(64, 'u'), "", ""},
        {std::string(63, 'u'), "x", ""},
        {"bob", std::string(61, 'n'), ""},
        {"bob", std::string(80, 'n'), ""},
        {"", "", "-"},
    };
    for (const Case& c : cases) {
        // An empty id can stand for a refusal because no accepted input yields one: even two empty
        // parts give "-".
        if (c.id.empty()) {
            // The delete only matters if the call wrongly returns; the message is then "" and the
            // comparison fails without a leak.
            EXPECT_EQ("The session ID is too long.", thrownMessage([&] { delete Store::sessionId(c.user.c_str(), c.name.c_str()); }))
                << c.user << " " << c.name;
            continue;
        }
        String* id = Store::sessionId(c.user.c_str(), c.name.c_str());
        EXPECT_EQ(c.id, id->cstr()) << c.user << " " << c.name;
        delete id;
    }
}

class StoreTest : public SpoolTest {};

TEST_F(StoreTest, TakesStockOfTheSessionsOnDisk) {
    makeSession("u-a", "sizeInKBytes=100\nfiles=2\ntracks=1\n");
    makeSession("u-b", "SIZEINKBYTES = 50\nother=9\n");  // keys in any case, as the config grammar
    ASSERT_EQ(0, mkdir((spool + "/junk").c_str(), 0700));  // no info file: not a session
    writeText(spool + "/loose", "x");
    Store& s = makeStore();
    EXPECT_EQ(spool, s.getSpoolDir().cstr());  // trailing "/" removed
    // Only u-a and u-b have an info file, so neither junk nor loose is counted; the size is the
    // sum of their entries, 100 + 50 = 150.
    EXPECT_EQ(2, s.getSessionsTotal());
    EXPECT_EQ(150, s.getSizeInKBytes());
    EXPECT_EQ(4000 * 1024, s.getMaxSizeInKBytes());
    EXPECT_EQ(0, s.getOpenSessions());
    EXPECT_EQ(3, s.getMaxOpenSessions());
}

TEST_F(StoreTest, ReservedMegabytesBecomeBlocksOfTheSpoolFileSystem) {
    configure("reservedMBytes=64\n");
    Store& s = makeStore();
    struct statvfs fs;
    ASSERT_EQ(0, statvfs(spool.c_str(), &fs));
    EXPECT_EQ((uint32_t)fs.f_frsize, s.getBlockSize());
    // The product is formed in 64 bits before the division. With fragments of 4096 bytes, 64 MB
    // are 67108864 / 4096 = 16384 blocks.
    EXPECT_EQ((uint32_t)(64LL * 1048576 / fs.f_frsize), s.getReservedBlocks());
}

TEST_F(StoreTest, AMissingSpoolDirectoryIsReported) {
    configure("spoolDir=" + root + "/none\n");
    EXPECT_EQ("spoolDir does not exist", thrownMessage([&] { makeStore(); }));
}

TEST_F(StoreTest, ImageFilesOnTheSpoolFileSystemReserveASessionEach) {
    configure("imageOnTheFly=off\nmaxMBytesPerSession=100\nmaxMBytesInSpoolDir=1000\n");
    deviceTable.setDeviceCount(2);
    deviceTable.getDevice(0).imageFile = (spool + "/cdimage0.iso").c_str();
    deviceTable.getDevice(1).imageFile = "/dev/null";  // another file system
    writeText(spool + "/cdimage0.iso", "old image");
    Store& s = makeStore();
    EXPECT_TRUE(s.isImageFileOnSpool(0));
    EXPECT_FALSE(s.isImageFileOnSpool(1));
    // Only device 0 writes its image to the spool file system, so one session's maximum is held
    // back: 1000 - 100 = 900 MB, expressed in kilobytes.
    EXPECT_EQ(900 * 1024, s.getMaxSizeInKBytes());
    EXPECT_EQ("", readFile(spool + "/cdimage0.iso"));  // truncated

    deviceTable.getDevice(1).imageFile = (root + "/no/such/dir/img.iso").c_str();
    EXPECT_EQ("can't create imageFile", thrownMessage([&] { makeStore(); }));
}

TEST_F(StoreTest, ListsOnlyTheUsersSessionsUpToTheCapacity) {
    makeSession("u-x", "");
    makeSession("u-y", "");
    // This user name merely begins with "u"; a match on the prefix without the hyphen would list
    // its session for "u" too.
    makeSession("uv-x", "");
    makeSession("a_b-z", "");
    Store& s = makeStore();
    String* names[100];
    // The names come back without the user part, and the caller owns each String, hence the
    // deletes after every listing.
    int n = s.listSessions("u", names, 100);
    std::vector<std::string> got;
    for (int i = 0; i < n; i++) {
        got.push_back(names[i]->cstr());
        delete names[i];
    }
    // A directory is read in no particular order, so the names are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), got);

    EXPECT_EQ(1, s.listSessions("u", names, 1));
    delete names[0];
    n = s.listSessions("a/b", names, 100);  // the user text made as for an id
    ASSERT_EQ(1, n);
    EXPECT_STREQ("z", names[0]->cstr());
    delete names[0];

    // The store already exists when its directory vanishes, which shows that listing reads the
    // disk again and reports the failure instead of an empty list.
    Store::deleteTree(spool.c_str());
    EXPECT_EQ("can't open spoolDir", thrownMessage([&] { s.listSessions("u", names, 100); }));
}

TEST_F(StoreTest, SessionInfoComesFromTheInfoFile) {
    makeSession("u-x", "tracks=3\nfiles=12\nsizeInKBytes=345\n");
    Store& s = makeStore();
    // Starting from -1 tells a value that was set to 0 from one left untouched. The file names its
    // keys in another order than the arguments, so mixed-up outputs would show.
    int32_t files = -1, tracks = -1, kb = -1;
    s.getSessionInfo("u", "x", files, tracks, kb);
    EXPECT_EQ(12, files);
    EXPECT_EQ(3, tracks);
    EXPECT_EQ(345, kb);
    // An unknown session is no error: all three outputs become 0 rather than keeping the values of
    // the previous call.
    s.getSessionInfo("u", "missing", files, tracks, kb);
    EXPECT_EQ(0, files);
    EXPECT_EQ(0, tracks);
    EXPECT_EQ(0, kb);
}

// Every write is counted in whole kilobytes, rounded up per call.
TEST_F(StoreTest, WritesAreCountedInKilobytesPerCall) {
    Store& s = makeStore();
    std::string path = spool + "/data";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string bytes(2048, 'b');
    struct Case {
        int32_t count;
        int32_t kb;
    };
    // Rounding per call adds up: these writes hold 1 + 1024 + 1025 + 2048 = 4098 bytes, which
    // would be 5 KB rounded once but count as 6.
    const Case cases[] = {{1, 1}, {1024, 1}, {1025, 2}, {2048, 2}, {0, 0}};
    int64_t written = 0;
    for (const Case& c : cases) {
        int32_t before = s.getSizeInKBytes();
        s.write(bytes.data(), c.count, fd);
        written += c.count;
        EXPECT_EQ(c.kb, s.getSizeInKBytes() - before) << c.count;
    }
    close(fd);
    EXPECT_EQ((size_t)written, readFile(path).size());
    EXPECT_EQ("bad file descriptor", thrownMessage([&] { s.write("x", 1, fd); }));
    EXPECT_EQ(1 + 1 + 2 + 2, s.getSizeInKBytes());  // the failed write is not counted
}

TEST_F(StoreTest, RemovingASessionTakesItsSizeAndCountAway) {
    makeSession("u-a", "sizeInKBytes=100\n");
    makeSession("u-b", "sizeInKBytes=20\n");
    Store& s = makeStore();
    // Removal takes the complete id, unlike createSession, which takes session name and user
    // apart.
    s.removeSession("u-a");
    EXPECT_FALSE(exists(spool + "/u-a"));
    EXPECT_EQ(1, s.getSessionsTotal());
    EXPECT_EQ(20, s.getSizeInKBytes());
    s.removeSession("u-nothing");  // nothing there: nothing changes
    EXPECT_EQ(1, s.getSessionsTotal());
}

// The last argument of makeSession orders the sessions by age, the largest being the oldest. The
// limit of 1024 KB covers closed and open sessions together, but only closed ones may be removed
// to make room.
TEST_F(StoreTest, FreeSpaceRemovesClosedSessionsOldestFirst) {
    configure("maxMBytesInSpoolDir=1\n");  // 1024 KB
    makeSession("u-old", "sizeInKBytes=400\n", 300);
    makeSession("u-mid", "sizeInKBytes=400\n", 200);
    makeSession("u-new", "sizeInKBytes=100\n", 100);
    Store& s = makeStore();
    EXPECT_EQ(900, s.getSizeInKBytes());
    FakeWaiter w(1);
    Session* open = s.createSession(w, "cur", "u", true);
    std::string big(200 * 1024, 'x');
    open->putFileStart("f");
    open->putFileContinue(big.data(), (int32_t)big.size());  // 1100 > 1024: the oldest goes
    EXPECT_FALSE(exists(spool + "/u-old"));
    EXPECT_TRUE(exists(spool + "/u-mid"));
    EXPECT_EQ(700, s.getSizeInKBytes());
    // u-mid, u-new and the open u-cur are left; the 700 KB are 400 + 100 + 200.
    EXPECT_EQ(3, s.getSessionsTotal());

    open->putFileContinue(big.data(), (int32_t)big.size());
    open->putFileContinue(big.data(), (int32_t)big.size());  // 1100 again: mid goes
    EXPECT_FALSE(exists(spool + "/u-mid"));
    EXPECT_TRUE(exists(spool + "/u-new"));
    EXPECT_EQ(700, s.getSizeInKBytes());

    // 700 + 1000 = 1700 KB would be needed, and giving up the 100 KB of u-new still leaves 1600,
    // above 1024.
    std::string huge(1000 * 1024, 'x');
    // Removing u-new is not enough and only the open session is left.
    EXPECT_EQ("out of disk space",
              thrownMessage([&] { open->putFileContinue(huge.data(), (int32_t)huge.size()); }));
    EXPECT_FALSE(exists(spool + "/u-new"));
    EXPECT_TRUE(exists(spool + "/u-cur"));
    // The refused upload went with all it had stored, and is counted nowhere.
    EXPECT_FALSE(exists(spool + "/u-cur/track001"));
    EXPECT_EQ(0, s.getSizeInKBytes());
    EXPECT_EQ(0, open->getSizeInKBytes());
    delete open;
    // Read after the session is closed: the zeros on disk agree with the counters, so a store made
    // later would count nothing for the refused upload.
    EXPECT_EQ("sizeInKBytes=0\nfiles=0\ntracks=0\n", readFile(spool + "/u-cur/Pyrelle.info"));
}

TEST_F(StoreTest, ReopeningASessionMakesItTheMostRecentlyUsed) {
    configure("maxMBytesInSpoolDir=1\n");
    makeSession("u-a", "sizeInKBytes=500\n", 300);
    makeSession("u-b", "sizeInKBytes=500\n", 200);
    Store& s = makeStore();
    FakeWaiter w(1);
    // It has to be closed again at once, since an open session is spared anyway and the test would
    // say nothing about the order of use.
    delete s.createSession(w, "a", "u", false);  // touched, then closed again
    Session* open = s.createSession(w, "c", "u", true);
    std::string piece(100 * 1024, 'x');
    open->putFileStart("f");
    // 500 + 500 + 100 = 1100 KB exceeds 1024, so one closed session must go. By the original ages
    // that would be u-a; the reopening leaves u-b as the oldest.
    open->putFileContinue(piece.data(), (int32_t)piece.size());
    EXPECT_TRUE(exists(spool + "/u-a"));
    EXPECT_FALSE(exists(spool + "/u-b"));
    delete open;
}

TEST_F(StoreTest, OpeningWithNewReplacesTheOldSession) {
    makeSession("u-x", "sizeInKBytes=70\nfiles=3\ntracks=2\n");
    writeText(spool + "/u-x/old", "old");
    makeSession("u-y", "sizeInKBytes=5\n");
    Store& s = makeStore();
    FakeWaiter w(1);
    Session* x = s.createSession(w, "x", "u", true);
    EXPECT_FALSE(exists(spool + "/u-x/old"));
    EXPECT_EQ("", readFile(spool + "/u-x/Pyrelle.info"));
    EXPECT_EQ(0, x->getFiles());
    EXPECT_EQ(0, x->getTracks());
    // The replaced session still counts as one, but its 70 KB are gone, leaving the 5 of u-y.
    EXPECT_EQ(2, s.getSessionsTotal());
    EXPECT_EQ(5, s.getSizeInKBytes());
    EXPECT_EQ(1, s.getOpenSessions());
    delete x;
    EXPECT_EQ(0, s.getOpenSessions());
    EXPECT_EQ(Queue::NOT_QUEUED, s.getSessionQueue().getRank(1));
}

TEST_F(StoreTest, SessionConflictsAreRefused) {
    Store& s = makeStore();
    FakeWaiter w1(1), w2(2);
    // With false as the last argument an existing session would be kept; as there is none, it is
    // created and counted.
    Session* x = s.createSession(w1, "x", "u", false);
    EXPECT_EQ(1, s.getSessionsTotal());
    EXPECT_EQ("The session ID is already active.", thrownMessage([&] { s.createSession(w2, "x", "u", false); }));
    EXPECT_EQ(Queue::NOT_QUEUED, s.getSessionQueue().getRank(2));  // a failure leaves the queue
    EXPECT_EQ("Cannot remove an active session.", thrownMessage([&] { s.removeSession("u-x"); }));
    EXPECT_TRUE(exists(spool + "/u-x"));

    // A plain file occupies the name of the directory. Even a request for a new session must not
    // delete it.
    writeText(spool + "/u-file", "not a session");
    EXPECT_EQ("Cannot get session directory.", thrownMessage([&] { s.createSession(w2, "file", "u", true); }));
    EXPECT_EQ("not a session", readFile(spool + "/u-file"));
    delete x;
    EXPECT_EQ(1, s.getSessionsTotal());
}

TEST_F(StoreTest, ASecondSessionWaitsForAFreeSlot) {
    configure("maxOpenSessions=1\n");
    Store& s = makeStore();
    FakeWaiter w1(1), w2(2);
    Session* first = s.createSession(w1, "a", "u", false);
    std::atomic<bool> firstClosed(false);
    std::atomic<Session*> second(nullptr);
    // The only slot is freed from inside the wait: pass 20 closes the first session, so the
    // createSession below can return only after that.
    w2.onPass = [&](int pass) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (pass == 20) {
            firstClosed = true;
            delete first;
        }
    };
    second = s.createSession(w2, "b", "u", false);
    EXPECT_TRUE(firstClosed);
    EXPECT_GE(w2.passes, 20);
    // Twenty passes give a single hint, so the rank is told when it changes and not on every pass.
    EXPECT_EQ((std::vector<std::string>{"rank 1"}), w2.getHints());
    EXPECT_EQ(1, s.getOpenSessions());
    delete second.load();
}

TEST_F(StoreTest, ACancelledWaitLeavesTheQueue) {
    configure("maxOpenSessions=1\n");
    Store& s = makeStore();
    FakeWaiter w1(1), w2(2);
    // This session keeps the only slot until the end, so the second request can leave its wait
    // only by being cancelled.
    Session* first = s.createSession(w1, "a", "u", false);
    w2.cancelAtPass = 2;
    EXPECT_EQ("Waiting for session cancelled.", thrownMessage([&] { s.createSession(w2, "b", "u", false); }));
    EXPECT_EQ(Queue::NOT_QUEUED, s.getSessionQueue().getRank(2));
    EXPECT_FALSE(exists(spool + "/u-b"));
    delete first;
}

TEST_F(StoreTest, UploadsPauseWhileAWriterIsStarved) {
    Store& s = makeStore();
    deviceTable.setDeviceCount(1);
    std::string path = spool + "/data";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    writerStatus[0].state = WriterStatusEntry::WRITING;
    writerStatus[0].fifo = 50;
    std::atomic<bool> done(false);
    // The write blocks while the fifo level is low, so it needs a thread of its own for the test
    // to raise the level meanwhile.
    std::thread upload([&] {
        s.write("abc", 3, fd);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(done);
    writerStatus[0].fifo = 100;
    auto start = std::chrono::steady_clock::now();
    // The wait is bounded at 3 seconds, while the check below demands that the paused write goes
    // on within 1.3 seconds of the refill.
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(done);
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
    // The thread uses fd and done by reference, so it must end before the descriptor is closed and
    // the locals go.
    upload.join();
    close(fd);
    EXPECT_EQ("abc", readFile(path));
    // Without this the entry would still show a writer at work after the test.
    writerStatus[0].state = 0;
}

}  // namespace
}  // namespace pyrelle
