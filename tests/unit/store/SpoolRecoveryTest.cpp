// What a killed server leaves in the spool and how the next start repairs
// it: counts that follow every completed change, pending changes undone,
// temporary sessions removed; and kilobytes given back by replaced and
// removed files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "SpoolFixture.h"
#include "base/FileUtils.h"

namespace pyrelle {
namespace {

const char* const INFO = "/Pyrelle.info";
const char* const JOURNAL = "/Pyrelle.journal";

std::string counts(int kb, int files, int tracks) {
    return "sizeInKBytes=" + std::to_string(kb) + "\nfiles=" + std::to_string(files) + "\ntracks=" +
           std::to_string(tracks) + "\n";
}

class SpoolRecoveryTest : public SpoolTest {
protected:
    Session* open(const char* name, bool temporary = false, const char* user = "u") {
        if (theStore == nullptr) makeStore();
        waiters.emplace_back(new FakeWaiter((int32_t)waiters.size() + 1));
        return theStore->createSession(*waiters.back(), name, user, false, temporary);
    }

    void upload(Session* s, const char* name, const std::string& bytes) {
        FILE* in = streamOf(bytes);
        EXPECT_EQ("", thrownMessage([&] { s->putFile(name, in, (int64_t)bytes.size(), 0600, 0); })) << name;
        fclose(in);
    }

    std::vector<std::unique_ptr<FakeWaiter>> waiters;
};

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(SpoolRecoveryTest, TheJournalFollowsEveryCompletedChange) {
    Session* s = open("x");
    std::string dir = spool + "/u-x";
    auto journalEndsWith = [&](const std::string& tail) {
        std::string text = readFile(dir + JOURNAL);
        EXPECT_TRUE(endsWith(text, tail)) << text;
    };
    auto countsAre = [&](int kb, int files, int tracks) {
        int32_t f = -1, t = -1, k = -1;
        EXPECT_TRUE(Session::readInfo(dir.c_str(), f, t, k));
        EXPECT_EQ(kb, k);
        EXPECT_EQ(files, f);
        EXPECT_EQ(tracks, t);
    };
    upload(s, "a", std::string(100, 'a'));
    journalEndsWith("counts 1 1 1\n");
    countsAre(1, 1, 1);

    s->putFileStart("sub dir/b");  // under way: the file and its length before
    journalEndsWith("counts 1 1 1\npending remove track001/sub%20dir/b\n");
    s->putFileContinue(std::string(2000, 'b').data(), 2000);
    journalEndsWith("counts 1 1 1\npending remove track001/sub%20dir/b\n");
    s->putFileEnd(0600, 0);
    journalEndsWith("b\ncounts 3 2 1\n");
    countsAre(3, 2, 1);

    s->newTrack("iso", false);
    FILE* in = streamOf(std::string(5000, 'i'));
    s->putTrackData(in, 5000);
    fclose(in);
    countsAre(8, 2, 2);
    s->mkdir("m", 0);  // a new data track
    countsAre(8, 2, 3);
    s->linkFile("/etc/hostname", "l");
    countsAre(8, 2, 3);
    EXPECT_EQ("", readFile(dir + INFO));  // not rewritten while the session is open
    delete s;
    EXPECT_EQ(counts(8, 2, 3), readFile(dir + INFO));
    EXPECT_FALSE(exists(dir + JOURNAL));
}

TEST_F(SpoolRecoveryTest, ALongJournalIsFoldedIntoTheInfoFile) {
    Session* s = open("x");
    std::string dir = spool + "/u-x";
    std::string name(200, 'n');
    for (int i = 0; i < 400; i++) upload(s, (name + std::to_string(i)).c_str(), "x");
    // 400 files of two records each, some 250 bytes: the journal was folded
    // and started again; together the two still give the counts.
    EXPECT_LT(sizeOf(dir + JOURNAL), 64 * 1024 + 512);
    std::string info = readFile(dir + INFO);
    EXPECT_NE("", info);
    int32_t f = 0, t = 0, k = 0;
    EXPECT_TRUE(Session::readInfo(dir.c_str(), f, t, k));
    EXPECT_EQ(400, f);
    EXPECT_EQ(400, k);
    delete s;
    EXPECT_EQ(counts(400, 400, 1), readFile(dir + INFO));
}

// A kill can cut the journal's last record: it does not count, and what
// was pending before it is undone.
TEST_F(SpoolRecoveryTest, ATornJournalRecordDoesNotCount) {
    struct Case {
        const char* journal;
        bool kept;          // track001/new is still there after the start
        int kb, files;
    };
    const Case cases[] = {
        {"counts 4 2 1\npending remove track001/new\ncounts 9 3 1\n", true, 9, 3},
        {"counts 4 2 1\npending remove track001/new\ncounts 9 3 1", false, 4, 2},
        {"counts 4 2 1\npending remove track001/new\ncoun", false, 4, 2},
        {"counts 4 2 1\npending remove track001/ne", true, 4, 2},
        {"", true, 1, 1},
    };
    std::string dir = spool + "/u-x";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journal);
        Store::deleteTree(dir.c_str());
        makeSession("u-x", counts(1, 1, 1));
        makeParentDirs((dir + "/track001/new").c_str());
        writeText(dir + "/track001/new", "partial");
        writeText(dir + JOURNAL, c.journal);
        makeStore();
        EXPECT_EQ(c.kept, exists(dir + "/track001/new"));
        EXPECT_EQ(counts(c.kb, c.files, 1), readFile(dir + INFO));
        EXPECT_FALSE(exists(dir + JOURNAL));
        EXPECT_EQ(c.kb, theStore->getSizeInKBytes());
    }
}

TEST_F(SpoolRecoveryTest, ReplacedAndRemovedFilesGiveTheirKilobytesBack) {
    configure("maxMBytesPerSession=2\nmaxMBytesInSpoolDir=3\n");
    makeSession("w-other", "sizeInKBytes=1024\n", 100);  // another user's closed session
    Session* s = open("x");
    std::string mib(1048576, 'm');
    // Uploading the same file again replaces it: the per-session and the
    // spool-wide limit see one copy.
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        upload(s, "same", mib);
        EXPECT_EQ(1024, s->getSizeInKBytes());
        EXPECT_EQ(1024 + 1024, theStore->getSizeInKBytes());
    }
    EXPECT_TRUE(exists(spool + "/w-other"));

    // Removed: the room is there again, by the same rounding (1 byte: 1 KB).
    upload(s, "one", "1");
    EXPECT_EQ(1025, s->getSizeInKBytes());
    s->remove("same");
    EXPECT_EQ(1, s->getSizeInKBytes());
    upload(s, "tree/a", std::string(1025, 'a'));  // 2 KB
    upload(s, "tree/b/c", std::string(3000, 'c'));  // 3 KB
    EXPECT_EQ(6, s->getSizeInKBytes());
    upload(s, "tree", "x");  // a file replaces the whole tree
    EXPECT_EQ(2, s->getSizeInKBytes());
    s->linkFile("/etc/hostname", "one");  // a link replaces a file
    EXPECT_EQ(1, s->getSizeInKBytes());
    EXPECT_EQ(1024 + 1, theStore->getSizeInKBytes());
    s->remove("nothing");
    EXPECT_EQ(1, s->getSizeInKBytes());
    delete s;
    EXPECT_EQ(counts(1, 9, 1), readFile(spool + "/u-x" + INFO));
    EXPECT_EQ(1024 + 1, theStore->getSizeInKBytes());
}

// A child process plays the server and is killed with SIGKILL in the middle
// of a track piece and of a file upload, the uploads fed through pipes that
// stop before their announced length.
TEST_F(SpoolRecoveryTest, AKilledServersUnfinishedChangesAreUndoneAtTheNextStart) {
    std::string track(4096, 't');
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store* st = new Store();
        FakeWaiter w1(1), w2(2);
        Session* s = st->createSession(w1, "x", "u", false);
        FILE* in = streamOf("complete");
        s->putFile("done", in, 8, 0600, 0);
        fclose(in);
        s->newTrack("iso", false);
        in = streamOf(track);
        s->putTrackData(in, 4096);
        fclose(in);
        Session* s2 = st->createSession(w2, "y", "u", false);
        int pipes[2][2];
        if (pipe(pipes[0]) != 0 || pipe(pipes[1]) != 0) _exit(2);
        // Part of each, then silence: killed once those bytes are on disk.
        std::thread feeder([&] {
            std::string bytes(300 * 1024, 'f');
            for (int p = 0; p < 2; p++) {
                size_t done = 0;
                while (done < bytes.size()) {
                    ssize_t n = ::write(pipes[p][1], bytes.data() + done, bytes.size() - done);
                    if (n <= 0) _exit(3);
                    done += (size_t)n;
                }
            }
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while ((sizeOf(spool + "/u-x/track002.iso") != 4096 + 300 * 1024 ||
                    sizeOf(spool + "/u-y/track001/partial") != 300 * 1024) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            kill(getpid(), SIGKILL);
        });
        std::thread second([&] {
            FILE* piped = fdopen(pipes[1][0], "r");
            s2->putFile("partial", piped, 1 << 20, 0600, 0);
        });
        FILE* piped = fdopen(pipes[0][0], "r");
        s->putTrackData(piped, 1 << 20);
        feeder.join();
        _exit(4);  // never reached
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(SIGKILL, WTERMSIG(status));
    // The bytes read before the kill are on disk beyond what the info counts.
    ASSERT_EQ(4096 + 300 * 1024, sizeOf(spool + "/u-x/track002.iso"));
    ASSERT_EQ(300 * 1024, sizeOf(spool + "/u-y/track001/partial"));

    Store& s = makeStore();
    EXPECT_EQ(4096, sizeOf(spool + "/u-x/track002.iso"));
    EXPECT_EQ(track, readFile(spool + "/u-x/track002.iso"));
    EXPECT_EQ("complete", readFile(spool + "/u-x/track001/done"));
    EXPECT_FALSE(exists(spool + "/u-y/track001"));  // the upload made the track: both go
    EXPECT_EQ(counts(5, 1, 2), readFile(spool + "/u-x" + INFO));
    EXPECT_EQ(counts(0, 0, 0), readFile(spool + "/u-y" + INFO));
    EXPECT_EQ(2, s.getSessionsTotal());
    EXPECT_EQ(5, s.getSizeInKBytes());
}

TEST_F(SpoolRecoveryTest, PendingChangesAreUndoneOnlyInsideTheSession) {
    std::string dir = spool + "/u-x";
    makeSession("u-x", "");
    ASSERT_EQ(0, mkdir((dir + "/track001").c_str(), 0700));
    writeText(root + "/outside", "outside file");
    ASSERT_EQ(0, symlink(root.c_str(), (dir + "/track001/link").c_str()));
    ASSERT_EQ(0, symlink((root + "/outside").c_str(), (dir + "/track003.iso").c_str()));
    struct Case {
        const char* pending;
        std::string file;     // made before the start, relative to the session
        std::string content;  // what it holds
        std::string after;    // what it holds after the start; "<missing>" when gone
        bool recorded;        // a change the start reads (and then forgets)
    };
    const Case cases[] = {
        {"remove track001/a", "track001/a", "partial", "<missing>", true},
        {"remove track001/sp%20a%25ce", "track001/sp a%ce", "partial", "<missing>", true},
        {"remove track001/tree", "track001/tree/x/y", "deep", "<missing>", true},
        {"0 track004.iso", "track004.iso", "first piece", "", true},  // the track stays, empty
        {"5 track002.iso", "track002.iso", "12345 and more", "12345", true},
        {"20 track002.iso", "track002.iso", "shorter", "shorter", true},
        {"remove ../u-victim/f", "../u-victim/f", "theirs", "theirs", true},
        {"remove /etc/whatever", "", "", "", true},
        {"remove track001/link/outside", "../../outside", "outside file", "outside file", true},
        {"3 track003.iso", "track003.iso", "outside file", "outside file", true},  // truncated through no link
        {"x track001/a", "track001/a", "kept", "kept", false},  // no length: no change recorded
        {"removed track001/a", "track001/a", "kept", "kept", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pending);
        if (!c.file.empty() && c.file != "track003.iso" && c.file != "../../outside") {
            makeParentDirs((dir + "/" + c.file).c_str());
            writeText(dir + "/" + c.file, c.content);
        }
        std::string info = counts(7, 2, 3) + "pending=" + c.pending + "\n";
        writeText(dir + INFO, info);
        makeStore();
        if (!c.file.empty()) {
            EXPECT_EQ(c.after, readFile(dir + "/" + c.file));
        }
        EXPECT_EQ(c.recorded ? counts(7, 2, 3) : info, readFile(dir + INFO));
        EXPECT_EQ(7, theStore->getSizeInKBytes());
    }
    EXPECT_TRUE(exists(dir + "/track001/link"));
    EXPECT_EQ("outside file", readFile(root + "/outside"));
}

TEST_F(SpoolRecoveryTest, InterruptedRewritesOfInfoFilesAreDeleted) {
    makeSession("u-x", counts(1, 1, 1));
    std::string dir = spool + "/u-x";
    writeText(dir + "/Pyrelle.info.tmpAb12Cd", "half");
    writeText(dir + "/Pyrelle.info.tmpshort", "not one of ours");
    writeText(dir + "/other.tmpAb12Cd", "not one of ours");
    makeStore();
    EXPECT_FALSE(exists(dir + "/Pyrelle.info.tmpAb12Cd"));
    EXPECT_TRUE(exists(dir + "/Pyrelle.info.tmpshort"));
    EXPECT_TRUE(exists(dir + "/other.tmpAb12Cd"));
    EXPECT_EQ(counts(1, 1, 1), readFile(dir + INFO));
}

TEST_F(SpoolRecoveryTest, TemporarySessionsOfAGoneServerAreRemovedAtStart) {
    Session* anon = open("0001", true, ":unknown");
    upload(anon, "previous client's file", "secret");
    EXPECT_TRUE(exists(spool + "/:unknown-0001/" + Store::TEMPORARY_MARK));
    Session* named = open("keep", false);
    upload(named, "f", "kept");
    Session* once = open("0002", true);
    delete once;
    once = open("0002", false);  // opened by name later: no longer temporary
    EXPECT_FALSE(exists(spool + "/u-0002/" + Store::TEMPORARY_MARK));
    // The server is killed: the sessions stay on disk, nobody removes them.
    delete anon;
    delete named;
    delete once;
    // Marked but killed before it became a session.
    ASSERT_EQ(0, mkdir((spool + "/:unknown-0003").c_str(), 0700));
    writeText(spool + "/:unknown-0003/" + Store::TEMPORARY_MARK, "");

    Store& s = makeStore();
    EXPECT_FALSE(exists(spool + "/:unknown-0001"));
    EXPECT_FALSE(exists(spool + "/:unknown-0003"));
    EXPECT_TRUE(exists(spool + "/u-keep/track001/f"));
    EXPECT_TRUE(exists(spool + "/u-0002"));
    EXPECT_EQ(2, s.getSessionsTotal());
    EXPECT_EQ(1, s.getSizeInKBytes());

    // The next anonymous client with the same connection number starts empty.
    Session* next = open("0001", true, ":unknown");
    EXPECT_EQ(0, next->getFiles());
    EXPECT_FALSE(exists(spool + "/:unknown-0001/track001"));
    delete next;
}

}  // namespace
}  // namespace pyrelle
