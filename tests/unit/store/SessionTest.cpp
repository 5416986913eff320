#include "store/Session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <vector>
#include <cstring>

#include "SpoolFixture.h"
#include "TestMain.h"

namespace pyrelle {
namespace {

// As in the server: a decoder that dies must fail the write with EPIPE, not
// end the test program.
const bool sigPipeIgnored = (signal(SIGPIPE, ignoreSigPipe), true);

// A canonical 16-bit PCM WAV file of a tone.
std::string makeWav(int rate, int channels, double seconds) {
    int frames = (int)(rate * seconds);
    std::string data;
    for (int i = 0; i < frames; i++) {
        int16_t v = (int16_t)(8000 * std::sin(2 * M_PI * 440.0 * i / rate));
        for (int c = 0; c < channels; c++) data.append((const char*)&v, 2);
    }
    auto le32 = [](uint32_t v) { return std::string((const char*)&v, 4); };
    auto le16 = [](uint16_t v) { return std::string((const char*)&v, 2); };
    return "RIFF" + le32(36 + (uint32_t)data.size()) + "WAVE" + "fmt " + le32(16) + le16(1) +
           le16((uint16_t)channels) + le32((uint32_t)rate) + le32((uint32_t)(rate * channels * 2)) +
           le16((uint16_t)(channels * 2)) + le16(16) + "data" + le32((uint32_t)data.size()) + data;
}

uint32_t le32At(const std::string& s, size_t at) {
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

class SessionTest : public SpoolTest {
protected:
    void SetUp() override {
        SpoolTest::SetUp();
        serverDir = root + "/export";
        ASSERT_EQ(0, mkdir(serverDir.c_str(), 0700));
        writeText(serverDir + "/keep", "server file");
    }

    Session* open(const char* name, bool isNew = false) {
        if (theStore == nullptr) makeStore();
        return theStore->createSession(waiter, name, "u", isNew);
    }

    // Session "x" with a data track (holding "f") and an image track.
    Session* openWithDataAndImageTrack() {
        Session* s = open("x");
        s->putFileStart("f");  // track001
        s->newTrack("ISO", false);
        FILE* in = streamOf("image bytes");
        s->putTrackData(in, 11);
        fclose(in);
        return s;
    }

    // Nothing is counted in the store that the session did not count too.
    void expectInStep(Session* s) { EXPECT_EQ(theStore->getSizeInKBytes(), s->getSizeInKBytes()); }

    // What is left in a stream after an operation: the protocol's next line.
    static std::string rest(FILE* in) {
        std::string s;
        int c;
        while ((c = fgetc(in)) != EOF) s += (char)c;
        return s;
    }

    FakeWaiter waiter{1};
    std::string serverDir;
};

TEST_F(SessionTest, UploadsGoIntoTheFirstDataTrackAndTheInfoFileIsWrittenOnClose) {
    Session* s = open("x");
    std::string dir = spool + "/u-x";
    EXPECT_EQ("", readFile(dir + "/Pyrelle.info"));  // created empty
    s->putFileStart("a/b/c");
    EXPECT_TRUE(exists(dir + "/track001/a/b"));
    EXPECT_EQ(1, s->getFiles());
    EXPECT_EQ(1, s->getTracks());
    s->putFileContinue("0123456789", 10);
    EXPECT_EQ(1, s->getSizeInKBytes());
    s->putFileEnd(0640, 1000000000);
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/track001/a/b/c").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1000000000, st.st_mtime);
    EXPECT_EQ("0123456789", readFile(dir + "/track001/a/b/c"));
    expectInStep(s);
    delete s;
    EXPECT_EQ("sizeInKBytes=1\nfiles=1\ntracks=1\n", readFile(dir + "/Pyrelle.info"));

    // Reopened: the counts come back and the next upload starts a new track.
    s = open("x");
    EXPECT_EQ(1, s->getFiles());
    EXPECT_EQ(1, s->getSizeInKBytes());
    EXPECT_EQ(0, s->getCurrentTrackNumber());
    EXPECT_EQ(nullptr, s->getCurrentTrack());
    s->putFileStart("d");
    EXPECT_TRUE(exists(dir + "/track002/d"));
    EXPECT_EQ(2, s->getTracks());
    delete s;
    EXPECT_EQ("sizeInKBytes=1\nfiles=2\ntracks=2\n", readFile(dir + "/Pyrelle.info"));
}

// Opened and closed unchanged, a session keeps its info file as it is (the
// very file: no rewrite); any change, a journal beside it or a file not in
// the written form, has it written on close.
TEST_F(SessionTest, AnUnchangedSessionIsNotRewrittenOnClose) {
    std::string dir = spool + "/u-x";
    std::string info = dir + "/Pyrelle.info";
    auto inode = [&]() {
        struct stat st;
        return stat(info.c_str(), &st) == 0 ? st.st_ino : (ino_t)0;
    };
    Session* s = open("x");
    s->putFileStart("a");
    s->putFileContinue("0123456789", 10);
    s->putFileEnd(0644, 1000000000);
    delete s;
    ino_t written = inode();
    ASSERT_NE((ino_t)0, written);
    for (int i = 0; i < 2; i++) {
        delete open("x");
        EXPECT_EQ(written, inode());
    }
    EXPECT_EQ("sizeInKBytes=1\nfiles=1\ntracks=1\n", readFile(info));

    struct Case {
        const char* what;
        std::function<void()> before;  // done to the closed session
        std::function<void(Session*)> change;
        const char* expected;
    } cases[] = {
        {"an upload", [] {}, [](Session* s) { s->putFileStart("b"); }, "sizeInKBytes=1\nfiles=2\ntracks=2\n"},
        {"a journal beside the file", [&] { writeText(dir + "/Pyrelle.journal", ""); }, [](Session*) {},
         "sizeInKBytes=1\nfiles=2\ntracks=2\n"},
        {"another form of the same counts", [&] { writeText(info, "files=2\ntracks=2\nsizeInKBytes=1\n"); },
         [](Session*) {}, "sizeInKBytes=1\nfiles=2\ntracks=2\n"},
    };
    for (const Case& c : cases) {
        c.before();
        ino_t before = inode();
        s = open("x");
        c.change(s);
        delete s;
        EXPECT_NE(before, inode()) << c.what;
        EXPECT_EQ(c.expected, readFile(info)) << c.what;
        EXPECT_FALSE(exists(dir + "/Pyrelle.journal")) << c.what;
    }
}

TEST_F(SessionTest, PutFileCopiesExactlyTheAnnouncedBytes) {
    Session* s = open("x");
    std::string body(40000, 'z');
    FILE* in = streamOf(body + "NEXT");
    s->putFile("dir/f", in, (int64_t)body.size(), 0600, 1234567890);
    EXPECT_EQ("NEXT", rest(in));
    fclose(in);
    EXPECT_FALSE(s->hasOpenFile());
    EXPECT_EQ(body, readFile(spool + "/u-x/track001/dir/f"));
    EXPECT_EQ(40, s->getSizeInKBytes());  // 40000 bytes, rounded up to whole kilobytes
    expectInStep(s);

    // A second upload of the same name replaces the first.
    in = streamOf("new");
    s->putFile("dir/f", in, 3, 0600, 1234567890);
    fclose(in);
    EXPECT_EQ("new", readFile(spool + "/u-x/track001/dir/f"));
    delete s;
}

// The bytes go to the file in the pieces the stream's reads bring, here
// 700 bytes: an upload is counted by its size, not by its pieces.
TEST_F(SessionTest, UploadsArrivingInOddPiecesAreCountedByTheirSize) {
    Session* s = open("x");
    std::string body(7000, 'o');
    writeText(root + "/in", body + std::string(6000, 'c') + "NEXT");
    FILE* in = fopen((root + "/in").c_str(), "r");
    ASSERT_NE(in, nullptr);
    char buffer[700];
    setvbuf(in, buffer, _IOFBF, sizeof buffer);
    s->putFile("odd", in, 7000, 0600, 0);
    EXPECT_EQ(7, s->getSizeInKBytes());
    s->putFileStart("pieces");
    s->putFileContinue(in, 3000);
    s->putFileContinue(in, 3000);
    s->putFileEnd(0600, 0);
    EXPECT_EQ("NEXT", rest(in));
    fclose(in);
    EXPECT_EQ(body, readFile(spool + "/u-x/track001/odd"));
    EXPECT_EQ(std::string(6000, 'c'), readFile(spool + "/u-x/track001/pieces"));
    EXPECT_EQ(7 + 3 + 3, s->getSizeInKBytes());
    expectInStep(s);
    delete s;
}

// Refused uploads: the message, the stream kept in step, nothing half-counted.
TEST_F(SessionTest, RefusedUploadsConsumeTheirBytesAndCountNothingExtra) {
    configure("maxMBytesPerSession=1\n");
    Session* s = open("x");
    struct Case {
        const char* what;
        std::string stream;
        int64_t length;
        const char* name;
        const char* failure;
        int32_t kb;  // the session's size afterwards
    };
    const Case cases[] = {
        {"too big", std::string(2000, 'b') + "NEXT", 2 * 1048576, "big", "session to big", 0},
        {"stream ends early", std::string(50, 'e'), 100, "short", "unexpected end of inStream", 0},
        {"a .. component", std::string(10, 'd') + "NEXT", 10, "a/../b", "file name contains /../", 0},
        {"leading ..", std::string(10, 'd') + "NEXT", 10, "../b", "file name contains /../", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* in = streamOf(c.stream);
        EXPECT_EQ(c.failure, thrownMessage([&] { s->putFile(c.name, in, c.length, 0600, 0); }));
        EXPECT_EQ(c.length > (int64_t)c.stream.size() ? "" : "NEXT", rest(in));
        fclose(in);
        EXPECT_FALSE(s->hasOpenFile());
        EXPECT_EQ(c.kb, s->getSizeInKBytes());
        expectInStep(s);
    }
    EXPECT_FALSE(exists(spool + "/u-x/track001/short"));  // a truncated file is never kept
    EXPECT_FALSE(exists(spool + "/u-x/b"));

    // A name with ".." inside a component is an ordinary name.
    FILE* in = streamOf("ok");
    s->putFile("a..b", in, 2, 0600, 0);
    fclose(in);
    EXPECT_EQ("ok", readFile(spool + "/u-x/track001/a..b"));

    // Pieces without an upload.
    in = streamOf("12345NEXT");
    EXPECT_EQ("no open file", thrownMessage([&] { s->putFileContinue(in, 5); }));
    EXPECT_EQ("NEXT", rest(in));
    fclose(in);
    EXPECT_EQ("no open file", thrownMessage([&] { s->putFileContinue("x", 1); }));

    // The per-session limit counts what is stored already.
    s->putFileStart("p");
    std::string piece(1000 * 1024, 'p');
    s->putFileContinue(piece.data(), (int32_t)piece.size());
    EXPECT_EQ("session to big", thrownMessage([&] { s->putFileContinue(piece.data(), 30 * 1024); }));
    expectInStep(s);
    delete s;
}

// What a session holds: its counts, the store's, and every path below it.
struct Holding {
    int32_t files, tracks, kb, storeKb;
    std::string paths;
    bool operator==(const Holding& o) const {
        return files == o.files && tracks == o.tracks && kb == o.kb && storeKb == o.storeKb && paths == o.paths;
    }
};

std::ostream& operator<<(std::ostream& out, const Holding& h) {
    return out << "files " << h.files << " tracks " << h.tracks << " kb " << h.kb << " store " << h.storeKb
               << " paths [" << h.paths << "]";
}

void listTree(const std::string& dir, const std::string& prefix, std::string& out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name.compare(0, 8, "Pyrelle.") != 0) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        out += prefix + name + " ";
        listTree(dir + "/" + name, prefix + name + "/", out);
    }
}

// A refused upload leaves nothing of itself: neither bytes nor a name nor a
// count, whether it was refused at the session's limit, at a full disk or
// when its stream ended; the pieces and the end of a refused file are
// refused too, and a refused track piece takes its whole track away.
TEST_F(SessionTest, RefusedUploadsLeaveTheSessionAsItWas) {
    // The spool holds 1024 KB and nothing can be removed to make room.
    configure("maxMBytesPerSession=2\nmaxMBytesInSpoolDir=1\n");
    std::string dir = spool + "/u-x";
    const std::string sixHundred(600 * 1024, 's');
    const std::string big(1500 * 1024, 'b');      // fills the spool part way
    const std::string huge(3 * 1048576, 'h');     // beyond the session's limit
    struct Case {
        const char* what;
        std::function<void(Session*)> before;      // done and kept
        std::function<std::string(Session*)> refused;  // returns the message
    };
    auto putFile = [](Session* s, const char* name, const std::string& bytes) {
        FILE* in = streamOf(bytes + "NEXT");
        std::string message = thrownMessage([&] { s->putFile(name, in, (int64_t)bytes.size(), 0644, 0); });
        EXPECT_EQ("NEXT", rest(in));
        fclose(in);
        return message;
    };
    auto piece = [](Session* s, const std::string& bytes) {
        FILE* in = streamOf(bytes + "NEXT");
        std::string message = thrownMessage([&] { s->putFileContinue(in, (int64_t)bytes.size()); });
        EXPECT_EQ("NEXT", rest(in));
        fclose(in);
        return message;
    };
    auto track = [](Session* s, const char* type, const std::string& bytes) {
        FILE* in = streamOf(bytes + "NEXT");
        std::string message = thrownMessage([&] {
            if (strcmp(type, "continue") != 0) s->newTrack(type, false);
            s->putTrackData(in, (int64_t)bytes.size());
        });
        EXPECT_EQ("NEXT", rest(in));
        fclose(in);
        return message;
    };
    const Case cases[] = {
        {"putFile beyond the session's limit", [](Session*) {},
         [&](Session* s) { return putFile(s, "a/b/huge", huge); }},
        {"putFile at a full disk, into a track of its own", [](Session*) {},
         [&](Session* s) { return putFile(s, "deep/dir/big", big); }},
        {"putFile at a full disk, beside a kept file",
         [&](Session* s) { EXPECT_EQ("", putFile(s, "kept", sixHundred)); },
         [&](Session* s) { return putFile(s, "more", sixHundred); }},
        {"putFileContinue at a full disk",
         [&](Session* s) { EXPECT_EQ("", putFile(s, "kept", std::string(10, 'k'))); },
         [&](Session* s) {
             s->putFileStart("pieces/p");
             EXPECT_EQ("", piece(s, sixHundred));
             std::string message = piece(s, sixHundred);
             // Refused to its end, with the same message.
             EXPECT_EQ(message, piece(s, "tail"));
             EXPECT_EQ(message, thrownMessage([&] { s->putFileEnd(0644, 0); }));
             return message;
         }},
        {"putTrack beyond the session's limit", [](Session*) {},
         [&](Session* s) { return track(s, "iso", huge); }},
        {"putTrack continue at a full disk",
         [&](Session* s) { EXPECT_EQ("", putFile(s, "kept", std::string(10, 'k'))); },
         [&](Session* s) {
             EXPECT_EQ("", track(s, "iso", sixHundred));
             std::string message = track(s, "continue", sixHundred);
             EXPECT_EQ("cannot store track", track(s, "continue", "more"));
             return message;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store::deleteTree(dir.c_str());
        makeStore();
        Session* s = open("x", true);
        c.before(s);
        auto holding = [&] {
            Holding h{s->getFiles(), s->getTracks(), s->getSizeInKBytes(), theStore->getSizeInKBytes(), ""};
            listTree(dir, "", h.paths);
            return h;
        };
        Holding was = holding();
        std::string message = c.refused(s);
        EXPECT_TRUE(message == "session to big" || message == "out of disk space") << message;
        EXPECT_EQ(was, holding());
        delete s;
        // And so after a restart.
        int32_t files = -1, tracks = -1, kb = -1;
        ASSERT_TRUE(Session::readInfo(dir.c_str(), files, tracks, kb));
        EXPECT_EQ(was.files, files);
        EXPECT_EQ(was.tracks, tracks);
        EXPECT_EQ(was.kb, kb);
    }
}

TEST_F(SessionTest, NamesMayNotReachThroughLinks) {
    Session* s = open("x");
    s->putFileStart("plain");
    s->putFileEnd(-1, 0);
    s->linkFile(serverDir.c_str(), "photos");
    EXPECT_TRUE(isLink(spool + "/u-x/track001/photos"));
    const char* link = "file name contains link";
    EXPECT_EQ(link, thrownMessage([&] { s->putFileStart("photos/x"); }));
    EXPECT_EQ(link, thrownMessage([&] { s->putFileStart("photos//keep"); }));
    EXPECT_EQ(link, thrownMessage([&] { s->mkdir("photos/d", 0); }));
    EXPECT_EQ(link, thrownMessage([&] { s->remove("photos/keep"); }));
    EXPECT_EQ(link, thrownMessage([&] { s->remove("photos"); }));  // the last component counts too
    EXPECT_EQ(link, thrownMessage([&] { s->linkFile("/etc", "photos/etc"); }));
    FILE* in = streamOf("abcNEXT");
    EXPECT_EQ(link, thrownMessage([&] { s->putFile("photos/keep", in, 3, 0600, 0); }));
    EXPECT_EQ("NEXT", rest(in));
    fclose(in);
    EXPECT_EQ("server file", readFile(serverDir + "/keep"));
    EXPECT_FALSE(exists(serverDir + "/x"));
    EXPECT_FALSE(exists(serverDir + "/d"));
    delete s;

    // The link is found on disk, not remembered: also after reopening.
    s = open("x");
    ASSERT_NE(nullptr, s->firstTrack());
    EXPECT_EQ(link, thrownMessage([&] { s->putFileStart("photos/x"); }));
    EXPECT_FALSE(exists(serverDir + "/x"));
    delete s;
}

// A tree upload makes and checks each directory once; what it remembers
// must never hide a link or a file that later took a directory's place.
TEST_F(SessionTest, RememberedDirectoriesFollowTheTreeAsItChanges) {
    Session* s = open("x");
    auto put = [&](const char* name, const char* text) {
        FILE* in = streamOf(text);
        s->putFile(name, in, (int64_t)strlen(text), 0600, 0);
        fclose(in);
    };
    put("p/q/r/1", "one");
    put("p/q/r/2", "two");
    put("p/s/3", "three");
    put("top", "four");
    EXPECT_EQ("one", readFile(spool + "/u-x/track001/p/q/r/1"));
    EXPECT_EQ("two", readFile(spool + "/u-x/track001/p/q/r/2"));
    EXPECT_EQ("three", readFile(spool + "/u-x/track001/p/s/3"));
    EXPECT_EQ("four", readFile(spool + "/u-x/track001/top"));

    // A known directory replaced by a link to a server directory.
    s->linkFile(serverDir.c_str(), "p/q");
    EXPECT_EQ("file name contains link", thrownMessage([&] { s->putFileStart("p/q/r/3"); }));
    EXPECT_FALSE(exists(serverDir + "/r"));
    // A known directory replaced by a file: nothing is made below it.
    put("p/s", "file");
    EXPECT_EQ("cannot open file", thrownMessage([&] { s->putFileStart("p/s/4"); }));
    EXPECT_EQ("file", readFile(spool + "/u-x/track001/p/s"));
    // Removed and uploaded again: made again.
    s->remove("p");
    put("p/s/5", "five");
    EXPECT_EQ("five", readFile(spool + "/u-x/track001/p/s/5"));
    expectInStep(s);
    delete s;
}

// Deferred counts: the journal lags by at most one completed upload, whose
// change is still pending there (a crash undoes it, so the counts still
// match the disc), until the next record or settle() writes them.
TEST_F(SessionTest, DeferredCountsGoWithTheNextRecordOrWhenSettled) {
    Session* s = open("x");
    s->deferCounts(true);
    auto put = [&](const char* name) {
        FILE* in = streamOf("abc");
        s->putFile(name, in, 3, 0600, 0);
        fclose(in);
    };
    auto recordedFiles = [&] {
        int32_t files = -1, tracks = -1, kb = -1;
        EXPECT_TRUE(Session::readInfo((spool + "/u-x").c_str(), files, tracks, kb));
        return files;
    };
    put("a");
    EXPECT_EQ(0, recordedFiles());
    put("b");
    EXPECT_EQ(1, recordedFiles());
    s->settle();
    EXPECT_EQ(2, recordedFiles());
    s->settle();
    EXPECT_EQ(2, recordedFiles());
    put("c");
    delete s;  // closing writes everything
    int32_t files = -1, tracks = -1, kb = -1;
    ASSERT_TRUE(Session::readInfo((spool + "/u-x").c_str(), files, tracks, kb));
    EXPECT_EQ(3, files);
}

TEST_F(SessionTest, ATrackLinkedToAServerDirectoryIsNotWrittenThrough) {
    Session* s = open("x");
    s->linkTrack("data", serverDir.c_str());
    EXPECT_TRUE(isLink(spool + "/u-x/track001"));
    EXPECT_EQ("file name contains link", thrownMessage([&] { s->putFileStart("x"); }));
    EXPECT_EQ("file name contains link", thrownMessage([&] { s->remove("keep"); }));
    EXPECT_FALSE(exists(serverDir + "/x"));
    EXPECT_EQ("server file", readFile(serverDir + "/keep"));
    delete s;
}

TEST_F(SessionTest, DirectoriesLinksAndRemovalInTheDataTrack) {
    Session* s = open("x");
    s->mkdir("m/n", 1111111111);
    struct stat st;
    ASSERT_EQ(0, stat((spool + "/u-x/track001/m/n").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(1111111111, st.st_mtime);

    FILE* in = streamOf("abc");
    s->putFile("m/n/f", in, 3, 0600, 0);
    fclose(in);
    s->remove("m");
    EXPECT_FALSE(exists(spool + "/u-x/track001/m"));
    s->remove("q/r");  // nothing there: only the parents are made
    EXPECT_TRUE(exists(spool + "/u-x/track001/q"));

    s->linkFile((serverDir + "/keep").c_str(), "l/keep");
    EXPECT_EQ("server file", readFile(spool + "/u-x/track001/l/keep"));
    // Even the link itself is out of reach; a new upload of the name replaces it.
    EXPECT_EQ("file name contains link", thrownMessage([&] { s->remove("l/keep"); }));
    in = streamOf("copy");
    s->putFile("l/again", in, 4, 0600, 0);
    fclose(in);
    s->linkFile((serverDir + "/keep").c_str(), "l/again");
    EXPECT_TRUE(isLink(spool + "/u-x/track001/l/again"));
    EXPECT_EQ("server file", readFile(serverDir + "/keep"));

    writeText(spool + "/u-x/track001/plainfile", "");
    EXPECT_EQ("cannot create directory", thrownMessage([&] { s->mkdir("plainfile/d", 0); }));
    EXPECT_EQ(1, s->getTracks());
    delete s;
}

TEST_F(SessionTest, TracksAreNumberedAndWalkedInOrder) {
    Session* s = openWithDataAndImageTrack();
    s->newTrack("wav", true);  // stored as given
    FILE* in = streamOf("pcm");
    s->putTrackData(in, 3);
    fclose(in);
    in = streamOf("++NEXT");
    s->putTrackData(in, 2);  // a second piece of the same track
    EXPECT_EQ("NEXT", rest(in));
    fclose(in);
    s->putFileStart("g");  // the current track is no directory: track004
    EXPECT_EQ(4, s->getTracks());
    EXPECT_EQ("image bytes", readFile(spool + "/u-x/track002.iso"));
    EXPECT_EQ("pcm++", readFile(spool + "/u-x/track003.wav"));
    EXPECT_TRUE(exists(spool + "/u-x/track004/g"));

    std::vector<std::string> walked;
    for (const File* t = s->firstTrack(); t != nullptr; t = s->nextTrack()) {
        walked.push_back(t->getPath().cstr());
        EXPECT_EQ((int32_t)walked.size(), s->getCurrentTrackNumber());
    }
    EXPECT_EQ((std::vector<std::string>{spool + "/u-x/track001", spool + "/u-x/track002.iso",
                                        spool + "/u-x/track003.wav", spool + "/u-x/track004"}),
              walked);
    expectInStep(s);
    delete s;

    s = open("empty", true);
    EXPECT_EQ(nullptr, s->firstTrack());
    in = streamOf("xyzNEXT");
    EXPECT_EQ("cannot store track", thrownMessage([&] { s->putTrackData(in, 3); }));  // no track yet
    EXPECT_EQ("NEXT", rest(in));
    fclose(in);
    delete s;
}

TEST_F(SessionTest, TrackNumbersKeepThreeDigitsUntilTheyNeedMore) {
    makeSession("u-many", "tracks=998\n");
    Session* s = open("many");
    s->newTrack("iso", false);
    EXPECT_EQ(spool + "/u-many/track999.iso", s->getCurrentTrack()->getPath().cstr());
    s->newTrack("dir", false);
    EXPECT_EQ(spool + "/u-many/track1000", s->getCurrentTrack()->getPath().cstr());
    delete s;
}

TEST_F(SessionTest, AudioIsConvertedToCDAudioWithAHeader) {
    Session* s = open("x");
    s->putFileStart("f");
    s->newTrack("WAV", false);
    EXPECT_TRUE(s->hasConverter());
    std::string wav = makeWav(22050, 1, 1.0);
    size_t third = wav.size() / 3;
    FILE* in = streamOf(wav + "NEXT");
    s->putTrackData(in, (int64_t)third);
    s->putTrackData(in, (int64_t)third);
    s->putTrackData(in, (int64_t)(wav.size() - 2 * third));
    EXPECT_EQ("NEXT", rest(in));
    fclose(in);
    s->putFileStart("after");  // ends the audio track first
    EXPECT_FALSE(s->hasConverter());
    EXPECT_TRUE(exists(spool + "/u-x/track003/after"));

    std::string track = readFile(spool + "/u-x/track002.wav");
    ASSERT_GE(track.size(), 44u);
    EXPECT_EQ("RIFF", track.substr(0, 4));
    EXPECT_EQ("WAVE", track.substr(8, 4));
    EXPECT_EQ(44100u, le32At(track, 24));
    EXPECT_EQ(176400u, le32At(track, 28));
    EXPECT_EQ(track.size() - 44, le32At(track, 40));
    EXPECT_NEAR(176400.0, (double)(track.size() - 44), 176400 * 0.02);  // one second
    expectInStep(s);
    delete s;
}

TEST_F(SessionTest, LinkTrackLinksCDAudioAndConvertsTheRest) {
    std::string cd = serverDir + "/cd.wav";
    std::string low = serverDir + "/low.wav";
    writeText(cd, makeWav(44100, 2, 0.2));
    writeText(low, makeWav(22050, 2, 0.5));
    Session* s = open("x");
    s->linkTrack("wav", cd.c_str());
    EXPECT_TRUE(isLink(spool + "/u-x/track001.wav"));
    s->linkTrack("wav", low.c_str());
    s->closeAudioTrack();
    std::string track = spool + "/u-x/track002.wav";
    EXPECT_FALSE(isLink(track));
    EXPECT_NEAR(88200.0, (double)(readFile(track).size() - 44), 88200 * 0.03);

    // A linked track is a server file: appending to it is refused.
    s->linkTrack("iso", cd.c_str());
    std::string before = readFile(cd);
    FILE* in = streamOf("junkNEXT");
    EXPECT_EQ("cannot store track", thrownMessage([&] { s->putTrackData(in, 4); }));
    EXPECT_EQ("NEXT", rest(in));
    fclose(in);
    EXPECT_EQ(before, readFile(cd));

    std::string missing = serverDir + "/missing.mp3";
    EXPECT_EQ("Cannot open track " + missing + " on the server",
              thrownMessage([&] { s->linkTrack("mp3", missing.c_str()); }));
    EXPECT_EQ(3, s->getTracks());
    writeText(serverDir + "/short.wav", "RIFF");
    std::string broken = thrownMessage([&] { s->linkTrack("wav", (serverDir + "/short.wav").c_str()); });
    EXPECT_NE(std::string::npos, broken.find("is not a WAV")) << broken;
    EXPECT_EQ(3, s->getTracks());
    delete s;
}

TEST_F(SessionTest, ADecoderThatDiesFailsTheTrackAndKeepsTheStreamInStep) {
    for (const char* decoder : {"/bin/false", "/nonexistent/sox"}) {
        SCOPED_TRACE(decoder);
        configure(std::string("soxPath=") + decoder + "\n");
        Session* s = open("x", true);
        s->newTrack("wav", false);
        std::string wav = makeWav(22050, 1, 2.0);
        FILE* in = streamOf(wav + "NEXT");
        EXPECT_EQ("unexpected end of converter", thrownMessage([&] { s->putTrackData(in, (int64_t)wav.size()); }));
        EXPECT_EQ("NEXT", rest(in));
        fclose(in);
        expectInStep(s);
        delete s;  // closing the dead converter must not hang or throw
        delete theStore;
        theStore = nullptr;
    }
}

TEST_F(SessionTest, ClosingEndsTheTrackAndTheUploadAndMayRemoveTheSession) {
    configure("removeSessions=on\n");
    Session* s = open("x");
    s->putFileStart("open");
    s->putFileContinue("abc", 3);
    s->newTrack("wav", false);
    std::string wav = makeWav(44100, 2, 0.1);
    FILE* in = streamOf(wav);
    s->putTrackData(in, (int64_t)wav.size());
    fclose(in);
    std::string dir = spool + "/u-x";
    EXPECT_EQ(1, theStore->getSessionsTotal());
    delete s;
    EXPECT_FALSE(exists(dir));
    EXPECT_EQ(0, theStore->getSessionsTotal());
    EXPECT_EQ(0, theStore->getSizeInKBytes());
    EXPECT_EQ(0, theStore->getOpenSessions());
}

TEST_F(SessionTest, InfoFilesAreReadLikeConfigurationLines) {
    makeSession("u-x", "# comment\n  files = 4\nTRACKS==2\nsizeinkbytes\t17\nfiles_extra=9\n");
    Session* s = open("x");
    EXPECT_EQ(2, s->getTracks());
    EXPECT_EQ(17, s->getSizeInKBytes());
    delete s;
    EXPECT_EQ("sizeInKBytes=17\nfiles=4\ntracks=2\n", readFile(spool + "/u-x/Pyrelle.info"));

    // A session directory whose info file cannot be read.
    ASSERT_EQ(0, mkdir((spool + "/u-y").c_str(), 0700));
    ASSERT_EQ(0, mkdir((spool + "/u-y/Pyrelle.info").c_str(), 0700));
    FakeWaiter w(2);
    EXPECT_EQ("internal error: Cannot read sessionInfo.",
              thrownMessage([&] { theStore->createSession(w, "y", "u", false); }));
    EXPECT_EQ(0, theStore->getOpenSessions());
}

}  // namespace
}  // namespace pyrelle

namespace pyrelle {
namespace {

// A FLAC track whose decoder fails is dropped with the decoder's reason,
// whether the decoder gives up while bytes are due or only at the close;
// the next track takes its number and nothing stays counted.
TEST_F(SessionTest, AFailedFLACTrackIsDroppedWithTheReason) {
    std::string script = root + "/flac";
    writeText(script,
              "#!/bin/sh\n"
              "case \"$PYRELLE_TEST_FLAC\" in\n"
              "early) head -c 100 >/dev/null; echo '-: ERROR while decoding data' >&2; echo '   state = X' >&2;"
              " exit 1;;\n"
              "*) cat >/dev/null; echo '-: ERROR, MD5 signature mismatch' >&2; exit 1;;\n"
              "esac\n");
    ASSERT_EQ(0, chmod(script.c_str(), 0700));
    configure("flacPath=" + script + "\n");
    Session* s = open("x", true);
    std::string wav = makeWav(44100, 2, 0.5);
    // "late" fails once all bytes are handed over: the failure shows in the
    // last piece or at the close, depending on when the decoder ends.
    struct {
        const char* mode;
        const char* reason;
        bool mayShowAtClose;
    } cases[] = {
        {"early", "flac: ERROR while decoding data, state = X", false},
        {"late", "flac: ERROR, MD5 signature mismatch", true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.mode);
        setenv("PYRELLE_TEST_FLAC", k.mode, 1);
        s->newTrack("flac", false);
        FILE* in = streamOf(wav + "NEXT");
        std::string put = thrownMessage([&] { s->putTrackData(in, (int64_t)wav.size()); });
        EXPECT_EQ("NEXT", rest(in));
        fclose(in);
        std::string close = thrownMessage([&] { s->closeAudioTrack(); });
        if (put.empty() && k.mayShowAtClose) {
            EXPECT_EQ(std::string("track 1: ") + k.reason, close);
        } else {
            EXPECT_EQ(k.reason, put);
            EXPECT_EQ("", close);
        }
        EXPECT_EQ(0, s->getTracks());
        EXPECT_FALSE(exists(spool + "/u-x/track001.wav"));
        EXPECT_EQ(0, s->getSizeInKBytes());
        expectInStep(s);
    }
    unsetenv("PYRELLE_TEST_FLAC");
    s->newTrack("wav", false);
    EXPECT_EQ(spool + "/u-x/track001.wav", s->getCurrentTrack()->getPath().cstr());
    delete s;
}

// The walk's list of tracks is kept between walks: every change of the
// session's tracks must show in the next walk (walked twice: the second
// from the kept list). A walk leaves the last track current, so each step
// finishes its track before the walk.
TEST_F(SessionTest, TheWalkFollowsEveryChangeOfTheTracks) {
    std::string cd = serverDir + "/cd.wav";
    writeText(cd, makeWav(44100, 2, 0.1));
    Session* s = open("x", true);
    auto walk = [&] {
        std::vector<std::string> names;
        for (const File* t = s->firstTrack(); t != nullptr; t = s->nextTrack()) {
            std::string path(t->getPath().cstr());
            names.push_back(path.substr(path.rfind('/') + 1));
        }
        return names;
    };
    auto stored = [&](const std::string& bytes, int64_t announced) {
        FILE* in = streamOf(bytes);
        std::string message = thrownMessage([&] { s->putTrackData(in, announced); });
        fclose(in);
        return message;
    };
    auto upload = [&](const char* name, const std::string& bytes, int64_t announced) {
        FILE* in = streamOf(bytes);
        std::string message = thrownMessage([&] { s->putFile(name, in, announced, 0644, 0); });
        fclose(in);
        return message;
    };
    using Names = std::vector<std::string>;
    struct Step {
        const char* what;
        std::function<void()> change;
        Names walked;
    };
    const Step steps[] = {
        {"an empty session", [] {}, {}},
        {"an upload makes the data track", [&] { EXPECT_EQ("", upload("a", "abc", 3)); }, {"track001"}},
        {"an image track", [&] { s->newTrack("iso", false); EXPECT_EQ("", stored("img", 3)); },
         {"track001", "track002.iso"}},
        {"an audio track", [&] { s->newTrack("wav", true); EXPECT_EQ("", stored("pcm", 3)); },
         {"track001", "track002.iso", "track003.wav"}},
        {"a refused upload takes its new data track back",
         [&] { EXPECT_EQ("unexpected end of inStream", upload("b", "xy", 9)); },
         {"track001", "track002.iso", "track003.wav"}},
        {"mkdir makes a data track", [&] { s->mkdir("d", 0); },
         {"track001", "track002.iso", "track003.wav", "track004"}},
        {"removing in the track leaves the track", [&] { s->remove("d"); },
         {"track001", "track002.iso", "track003.wav", "track004"}},
        {"a linked track", [&] { s->linkTrack("wav", cd.c_str()); },
         {"track001", "track002.iso", "track003.wav", "track004", "track005.wav"}},
        {"a linked file makes a data track", [&] { s->linkFile((serverDir + "/keep").c_str(), "k"); },
         {"track001", "track002.iso", "track003.wav", "track004", "track005.wav", "track006"}},
        {"a piece that does not arrive drops its track",
         [&] { s->newTrack("iso", false); EXPECT_NE("", stored("ab", 7)); },
         {"track001", "track002.iso", "track003.wav", "track004", "track005.wav", "track006"}},
        {"a track piece by piece", [&] {
             s->newTrack("iso", false);
             EXPECT_EQ("", stored("one", 3));
             EXPECT_EQ("", stored("two", 3));
         },
         {"track001", "track002.iso", "track003.wav", "track004", "track005.wav", "track006", "track007.iso"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(step.walked, walk());
        EXPECT_EQ(step.walked, walk());
    }
    EXPECT_EQ("onetwo", readFile(spool + "/u-x/track007.iso"));
    delete s;
}

// A burn tells a data track by the walk's listing; links (which a listing
// cannot tell) are followed, as a stat of the track follows them.
TEST_F(SessionTest, TheWalkTellsDataTracksFromFileTracks) {
    Session* s = openWithDataAndImageTrack();
    ASSERT_EQ(0, symlink((spool + "/u-x/track001").c_str(), (spool + "/u-x/track003").c_str()));
    ASSERT_EQ(0, symlink((spool + "/u-x/track002.iso").c_str(), (spool + "/u-x/track004.iso").c_str()));
    std::vector<bool> directories;
    for (const File* t = s->firstTrack(); t != nullptr; t = s->nextTrack())
        directories.push_back(s->currentTrackIsDirectory());
    EXPECT_EQ((std::vector<bool>{true, false, true, false}), directories);
    delete s;
}

// The recorder's .inf files and their temporaries lie beside the tracks;
// the walk takes the tracks alone.
TEST_F(SessionTest, TheWalkSkipsFilesBesideTheTracks) {
    Session* s = open("x", true);
    s->newTrack("wav", true);
    FILE* in = streamOf("pcm");
    s->putTrackData(in, 3);
    fclose(in);
    for (const char* name : {"track001.inf", "track001.inf.tmp1234", "track001-level.wav", "track002.inf"})
        writeText(spool + "/u-x/" + name, "x");
    std::vector<std::string> walked;
    for (const File* t = s->firstTrack(); t != nullptr; t = s->nextTrack()) walked.push_back(t->getPath().cstr());
    EXPECT_EQ(std::vector<std::string>{spool + "/u-x/track001.wav"}, walked);
    EXPECT_EQ("no such track", thrownMessage([&] { s->setTrackText(2, "a", "b"); }));
    EXPECT_EQ("no such track", thrownMessage([&] { s->setTrackGap(0, 75); }));
    s->setTrackText(1, "Title", "");
    s->setTrackGap(1, 75);
    String title, performer;
    s->trackText(1, title, performer);
    EXPECT_STREQ("Title", title.cstr());
    EXPECT_STREQ("", performer.cstr());
    EXPECT_EQ(75, s->trackGap(1));
    EXPECT_EQ(-1, s->trackGap(2));
    delete s;
}


// A walk of the tracks (a burn, an image request) between naming a track and
// sending its data leaves the data to the track named.
TEST_F(SessionTest, AWalkBetweenNamingATrackAndItsDataKeepsTheTrack) {
    Session* s = open("w", true);
    auto stored = [&](const std::string& bytes) {
        FILE* in = streamOf(bytes);
        std::string message = thrownMessage([&] { s->putTrackData(in, (int64_t)bytes.size()); });
        fclose(in);
        return message;
    };
    s->newTrack("iso", false);
    EXPECT_EQ("", stored("first"));
    s->newTrack("iso", false);
    for (const File* t = s->firstTrack(); t != nullptr; t = s->nextTrack()) {
    }
    EXPECT_EQ("", stored("second"));
    EXPECT_EQ("first", readFile(spool + "/u-w/track001.iso"));
    EXPECT_EQ("second", readFile(spool + "/u-w/track002.iso"));
    // Once the named track has its data, a walk leaves the current track
    // where it always did: a further piece goes on into the last track.
    for (const File* t = s->firstTrack(); t != nullptr; t = s->nextTrack()) {
    }
    EXPECT_EQ("", stored(" more"));
    EXPECT_EQ("second more", readFile(spool + "/u-w/track002.iso"));
    delete s;
}

}  // namespace
}  // namespace pyrelle

