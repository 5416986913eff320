// The numbers of the upload commands, the wait for client input of a
// queued connection, and the piece boundaries of the local-file check, on a
// connection object at one end of a socket pair with a real spool store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "base/FileUtils.h"
#include "protocol/NumberArguments.h"
#include "protocol/ServerWaiter.h"
#include "store/Session.h"
#include "store/Store.h"
#include "TestFiles.h"
#include "TestWire.h"

namespace pyrelle {
namespace {

std::string testDir() {
    const char* dir = getenv("ProtocolTestDir");
    return dir != nullptr ? dir : ".";
}

TEST(NumberArguments, OnlyWholeNumbersAreRead) {
    struct Case {
        const char* word;
        int base;
        bool accepted;
        int32_t value;
    };
    static const Case cases[] = {
        {"0", 10, true, 0},          {"1073741824", 10, true, 1073741824},
        {"2147483647", 10, true, 2147483647}, {"007", 10, true, 7},
        {"  42", 10, false, 0},      {"12abc", 10, false, 0},  // no prefix is read as the number
        {"7x", 10, false, 0},        {"0x18", 10, false, 0},
        {"1e3", 10, false, 0},       {"+7", 10, false, 0},
        {"-1", 10, false, 0},        {"x", 10, false, 0},
        {"", 10, false, 0},          {"-", 10, false, 0},
        {"12 ", 10, false, 0},       {"2147483648", 10, false, 0},
        {"99999999999999999999", 10, false, 0},
        {"755", 8, true, 0755},      {"0644", 8, true, 0644},
        {"78", 8, false, 0},         {"8", 8, false, 0},
        {"-755", 8, false, 0},       {"rw", 8, false, 0},
        {"644x", 8, false, 0},
    };
    for (const Case& c : cases) {
        int32_t value = -99;
        EXPECT_EQ(readNumberArgument(c.word, c.base, value), c.accepted) << c.word;
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << c.word;
        }
    }
    try {
        decimalArgument("-5");
        ADD_FAILURE() << "no exception";
    } catch (Exception* e) {
        EXPECT_STREQ(e->message.cstr(), "error in command");
        delete e;
    }
}

// A refused number never lets the bytes after the line run as commands: a
// mode or time refused is followed by its length's bytes, which are read;
// a length that cannot be read ends the connection.
TEST(NumberArguments, RefusedNumbersOfUploadsNeverRunTheirBytes) {
    if (store == nullptr) store = new Store();
    struct Case {
        const char* line;
        bool closes;
    };
    static const Case cases[] = {
        {"putFile a 0x18 644 0", true},   {"putFile a 7x 644 0", true},
        {"putFile a 24abc 644 0", true},  {"putFileContinue 1e3", true},
        {"PUTTRACK iso +24", true},       {"putFile a 24 644x 0", false},
        {"putFile a 24 644 0x10", false}, {"putFileEnd 64x4 0", false},
        {"putFileEnd 644 12s", false},    {"mkdir d 755 1O", false},
    };
    // Twenty-four bytes, a command line if they are read as one.
    const std::string bytes = "setVolumeID hijacked\nx\n\n";
    ASSERT_EQ(bytes.size(), 24u);
    for (const Case& c : cases) {
        TestWire wire;
        wire.server->loginHash = "*";
        wire.server->user = "numbers";
        ASSERT_EQ(wire.command("newSession n"), "OK \n");
        ASSERT_EQ(wire.command("putFileStart p"), "OK file created\n");
        wire.sendRaw(std::string(c.line) + "\n" + bytes + "noop\n");
        wire.server->readCommand();
        // With the next command already there, the reply is held for it.
        wire.server->flushReplies();
        EXPECT_EQ(wire.received(), "ERR error in command\n") << c.line;
        EXPECT_EQ(wire.server->quit, c.closes) << c.line;
        if (!c.closes && std::string(c.line).compare(0, 4, "putF") == 0 &&
            std::string(c.line).compare(0, 10, "putFileEnd") != 0) {
            wire.server->readCommand();
            wire.server->flushReplies();
            EXPECT_EQ(wire.received(), "OK \n") << c.line;  // the noop after the bytes
        }
        EXPECT_STRNE(wire.server->options.volumeID.cstr(), "hijacked") << c.line;
    }
}

TEST(ServerWaiter, InputAlreadyBufferedCountsAsInput) {
    TestWire wire;
    ServerWaiter waiter(*wire.server);
    EXPECT_FALSE(waiter.waitForInput(50));
    // Two lines in one write: reading the first leaves the second in the
    // stream's buffer, where poll on the descriptor cannot see it.
    // The first reply is held while the next command is already here; a
    // wait lets it leave.
    wire.sendRaw("noop\nnoop\n");
    wire.server->readCommand();
    EXPECT_EQ(wire.received(), "");
    EXPECT_TRUE(waiter.waitForInput(0));
    EXPECT_EQ(wire.received(), "OK \n");
    wire.server->readCommand();
    EXPECT_EQ(wire.received(), "OK \n");
    EXPECT_FALSE(waiter.waitForInput(50));
    wire.closeClient();
    EXPECT_TRUE(waiter.waitForInput(1000));
}

// A client that sends several commands at once gets their replies in one
// piece once the last of them is done; one that waits gets each at once.
TEST(ServerReplies, PipelinedCommandsGetTheirRepliesTogether) {
    TestWire wire;
    wire.sendRaw("noop\nnoSuchCommand\nnoop\n");
    wire.server->readCommand();
    wire.server->readCommand();
    EXPECT_EQ(wire.received(), "");
    wire.server->readCommand();
    EXPECT_EQ(wire.received(), "OK \nERR unknown command\nOK \n");
    wire.sendRaw("noop\n");
    wire.server->readCommand();
    EXPECT_EQ(wire.received(), "OK \n");
}

class LocalFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (store == nullptr) store = new Store();
        wire = new TestWire();
        wire->server->peerName = "127.0.0.1";
        ASSERT_EQ(wire->command("newSession"), "OK \n");
        local = testDir() + "/local-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        content.resize(ServerPro::COMPARE_CAPACITY + 5000);
        for (size_t i = 0; i < content.size(); i++) content[i] = (char)(i * 7 + i / 251);
        writeText(local, content);
    }
    void TearDown() override {
        delete wire;
        unlink(local.c_str());
    }

    // Sends a piece of the content (or of altered bytes) and returns the reply.
    std::string piece(size_t from, size_t count, const std::string* bytes = nullptr) {
        std::string data = (bytes != nullptr ? *bytes : content).substr(from, count);
        // More than a socket buffer holds: written while the server reads.
        std::thread writer([&] { wire->sendRaw("putFileContinue " + std::to_string(count) + "\n" + data); });
        wire->server->readCommand();
        writer.join();
        return wire->received();
    }
    std::string stored(const char* name) {
        return wire->server->session->getDirectory().getPath().cstr() + std::string("/track001/") + name;
    }

    TestWire* wire = nullptr;
    std::string local;
    std::string content;
};

TEST_F(LocalFileTest, LinkedByThePieceThatCompletesTheFirstMegabyte) {
    const size_t capacity = ServerPro::COMPARE_CAPACITY;
    ASSERT_EQ(wire->command("putFileStart f " + local), "OK file created\n");
    EXPECT_EQ(piece(0, capacity - 1), "OK file continued\n");
    EXPECT_EQ(piece(capacity - 1, 2), "OK file linked\n");  // crosses the boundary
    EXPECT_EQ(piece(capacity + 1, content.size() - capacity - 1), "OK file linked\n");
    EXPECT_EQ(wire->command("noop"), "OK \n");  // every byte of the pieces was consumed
    EXPECT_EQ(wire->command("putFileEnd 644 0"), "OK file closed\n");
    EXPECT_TRUE(isLink(stored("f")));
}

TEST_F(LocalFileTest, MismatchInsideTheBoundaryPieceCopiesEveryByte) {
    const size_t capacity = ServerPro::COMPARE_CAPACITY;
    std::string changed = content;
    changed[capacity - 1] ^= 1;  // the last compared byte differs
    ASSERT_EQ(wire->command("putFileStart g " + local), "OK file created\n");
    EXPECT_EQ(piece(0, capacity - 10, &changed), "OK file continued\n");
    EXPECT_EQ(piece(capacity - 10, 20, &changed), "OK file continued\n");
    EXPECT_EQ(piece(capacity + 10, changed.size() - capacity - 10, &changed), "OK file continued\n");
    EXPECT_EQ(wire->command("putFileEnd 644 0"), "OK file closed\n");
    EXPECT_FALSE(isLink(stored("g")));
    std::string copy = readText(stored("g"));
    EXPECT_TRUE(copy == changed) << copy.size();
}

TEST_F(LocalFileTest, RefusedNameAfterAMismatchStillConsumesThePiece) {
    // The compare buffer goes to the session only on a mismatch; a name the
    // session refuses then must not leave the rest of the piece in the stream.
    ASSERT_EQ(wire->command("linkFile . tree"), "OK file linked\n");
    ASSERT_EQ(wire->command("putFileStart tree/x " + local), "OK file created\n");
    std::string changed = content;
    changed[10] ^= 1;
    EXPECT_EQ(piece(0, 100000, &changed), "ERR file name contains link\n");
    EXPECT_EQ(wire->command("noop"), "OK \n");
}

}  // namespace
}  // namespace pyrelle

namespace pyrelle {
namespace {

TEST(RefusedUploads, AnonymousUseOffStillConsumesTheBytes) {
    ItemOverride off("anonymousUse", "off");
    TestWire wire;
    const char* lines[] = {"putFile a 5 644 0\nquit\n", "PUTTRACK wav 5\nquit\n", "putFileContinue 5\nquit\n"};
    for (const char* line : lines) {
        wire.sendRaw(line);
        wire.server->readCommand();
        EXPECT_EQ(wire.received(), "ERR Anonymous use is not permitted.\n") << line;
    }
    EXPECT_FALSE(wire.server->quit);
    EXPECT_EQ(wire.command("client"), "OK \n");
    // Without a length there is no telling where the bytes end.
    wire.sendRaw("putFile a x 644 0\nquit\n");
    wire.server->readCommand();
    EXPECT_EQ(wire.received(), "ERR Anonymous use is not permitted.\n");
    EXPECT_TRUE(wire.server->quit);
}

}  // namespace
}  // namespace pyrelle

namespace pyrelle {
namespace {

TEST(SessionCommands, NamesVolumeIdsAndTheTemporarySession) {
    if (store == nullptr) store = new Store();
    TestWire wire;
    Server& s = *wire.server;
    char number[16];
    snprintf(number, sizeof number, "%04d", s.connectionNumber);

    // Anonymous: the connection number names the session and the volume.
    ASSERT_EQ(wire.command("setCopies 3"), "OK \n");
    ASSERT_EQ(wire.command("newSession photos"), "OK \n");
    EXPECT_EQ(s.options.copies, 1);
    EXPECT_STREQ(s.options.volumeID.cstr(), number);
    EXPECT_STREQ(s.session->getId().cstr(), (std::string(":unknown-") + number).c_str());
    ASSERT_NE(s.temporarySession, nullptr);
    EXPECT_TRUE(s.temporarySession->equals(s.session->getId()));

    // Logged in: a named session is kept, and the temporary one is removed
    // once a session of another id is opened.
    s.loginHash = "abcdefghijk";
    s.user = "bob";
    std::string anonymousDir = s.session->getDirectory().getPath().cstr();
    ASSERT_EQ(wire.command("newSession"), "OK \n");
    EXPECT_NE(access(anonymousDir.c_str(), F_OK), 0);
    EXPECT_TRUE(s.temporarySession->equals((std::string("bob-") + number).c_str()));
    std::string temporaryDir = s.session->getDirectory().getPath().cstr();
    ASSERT_EQ(wire.command("setVolumeID x"), "OK \n");
    ASSERT_EQ(wire.command("newSession holiday"), "OK \n");
    EXPECT_STREQ(s.options.volumeID.cstr(), "holiday");
    EXPECT_EQ(s.temporarySession, nullptr);
    EXPECT_NE(access(temporaryDir.c_str(), F_OK), 0);
    // Without a name: the connection's numbered session again, temporary;
    // the volume id is reset with the options.
    ASSERT_EQ(wire.command("openSession"), "HINT files 0\nHINT tracks 0\nOK \n");
    EXPECT_STREQ(s.options.volumeID.cstr(), "");
    EXPECT_TRUE(s.temporarySession->equals((std::string("bob-") + number).c_str()));
    std::string holidayDir = store->getSpoolDir().cstr() + std::string("/bob-holiday");
    s.leaveSessions();
    EXPECT_EQ(s.session, nullptr);
    EXPECT_EQ(access(holidayDir.c_str(), F_OK), 0);
    EXPECT_NE(access(temporaryDir.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace pyrelle

namespace pyrelle {
namespace {

TEST_F(LocalFileTest, FilesOfTheSpoolAreNeverLinked) {
    // Another client's upload, which only the server can read.
    std::string other = store->getSpoolDir().cstr() + std::string("/someone-else/track001/f");
    makeParentDirs(other.c_str());
    writeText(other, content);
    ASSERT_EQ(wire->command("putFileStart stolen " + other), "OK file created\n");
    EXPECT_EQ(piece(0, ServerPro::COMPARE_CAPACITY), "OK file continued\n");
    EXPECT_EQ(wire->command("putFileEnd 644 0"), "OK file closed\n");
    EXPECT_FALSE(isLink(stored("stolen")));
    struct stat st;
    ASSERT_EQ(stat(stored("stolen").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t)ServerPro::COMPARE_CAPACITY);  // only what was sent
}

}  // namespace
}  // namespace pyrelle

namespace pyrelle {
namespace {

std::string linkTarget(const std::string& path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "" : std::string(buffer, (size_t)n);
}

TEST_F(LocalFileTest, LinkPointsAtThePathThatWasChecked) {
    // The path as the client wrote it, with a "." and a doubled slash: the
    // link holds the resolved absolute path, valid from the track directory.
    std::string dir = local.substr(0, local.rfind('/'));
    std::string written = dir + "/.//" + local.substr(local.rfind('/') + 1);
    char* real = realpath(local.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    std::string resolved = real;
    free(real);
    ASSERT_EQ(wire->command("putFileStart f " + written), "OK file created\n");
    EXPECT_EQ(piece(0, ServerPro::COMPARE_CAPACITY), "OK file linked\n");
    EXPECT_EQ(wire->command("putFileEnd 644 0"), "OK file closed\n");
    ASSERT_TRUE(isLink(stored("f")));
    EXPECT_EQ(linkTarget(stored("f")), resolved);
}

TEST_F(LocalFileTest, PathsThatCannotBeLinkedGiveOrdinaryUploads) {
    // Another client's upload, named relative to the track directory (where
    // the link would be made) and relative to the server's directory.
    std::string other = store->getSpoolDir().cstr() + std::string("/someone-else/track001/f0");
    makeParentDirs(other.c_str());
    writeText(other, content);
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    std::string fromCwd = cwd;
    free(cwd);
    const std::string paths[] = {
        "../../someone-else/track001/f0",
        // the spool reached through the server's working directory
        std::string(store->getSpoolDir().cstr()).compare(0, fromCwd.size(), fromCwd) == 0
            ? store->getSpoolDir().cstr() + fromCwd.size() + 1 + std::string("/someone-else/track001/f0")
            : "someone-else/track001/f0",
        "relative-name",
    };
    int n = 0;
    for (const std::string& path : paths) {
        std::string name = "stolen" + std::to_string(n++);
        ASSERT_EQ(wire->command("putFileStart " + name + " " + path), "OK file created\n") << path;
        EXPECT_EQ(piece(0, 4096), "OK file continued\n") << path;
        EXPECT_EQ(wire->command("putFileEnd 644 0"), "OK file closed\n");
        EXPECT_FALSE(isLink(stored(name.c_str()))) << path;
        EXPECT_EQ(sizeOf(stored(name.c_str())), 4096) << path;  // only what was sent
    }
}

TEST_F(LocalFileTest, FileReplacedAfterTheCheckIsNotLinked) {
    // Before the first megabyte is complete, the checked path is made to
    // lead elsewhere: a link to a file of the spool with the same bytes.
    std::string other = store->getSpoolDir().cstr() + std::string("/victim-x/track001/f");
    makeParentDirs(other.c_str());
    writeText(other, content);
    ASSERT_EQ(wire->command("putFileStart f " + local), "OK file created\n");
    EXPECT_EQ(piece(0, 1000), "OK file continued\n");
    ASSERT_EQ(unlink(local.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), local.c_str()), 0);
    EXPECT_EQ(piece(1000, ServerPro::COMPARE_CAPACITY), "OK file continued\n");
    EXPECT_EQ(wire->command("putFileEnd 644 0"), "OK file closed\n");
    EXPECT_FALSE(isLink(stored("f")));
    EXPECT_TRUE(readText(stored("f")) == content.substr(0, 1000 + ServerPro::COMPARE_CAPACITY));

    // The same for a small file linked at its end: a new file in its place.
    std::string small = local + "-small";
    writeText(small, "tiny file");
    ASSERT_EQ(wire->command("putFileStart g " + small), "OK file created\n");
    std::string bytes = "tiny file";
    std::thread writer([&] { wire->sendRaw("putFileContinue 9\n" + bytes); });
    wire->server->readCommand();
    writer.join();
    EXPECT_EQ(wire->received(), "OK file continued\n");
    unlink(small.c_str());
    writeText(small, "tiny file");  // same bytes, another file
    EXPECT_EQ(wire->command("putFileEnd 644 0"), "OK file closed\n");
    EXPECT_FALSE(isLink(stored("g")));
    EXPECT_EQ(readText(stored("g")), "tiny file");
    unlink(small.c_str());
}

TEST(Uploads, ModesKeepOnlyThePermissionBits) {
    if (store == nullptr) store = new Store();
    TestWire wire;
    wire.server->loginHash = "*";
    wire.server->user = "modes";
    ASSERT_EQ(wire.command("newSession m"), "OK \n");
    static const struct {
        const char* mode;
        mode_t stored;
    } cases[] = {
        {"644", 0644}, {"7777", 0777}, {"4755", 0755}, {"2750", 0750}, {"1777", 0777}, {"0600", 0600},
        {"17777777", 0777},
    };
    std::string track = wire.server->session->getDirectory().getPath().cstr() + std::string("/track001/");
    int n = 0;
    for (const auto& c : cases) {
        std::string whole = "w" + std::to_string(n);
        std::string pieces = "p" + std::to_string(n++);
        wire.sendRaw("putFile " + whole + " 2 " + c.mode + " 0\nhi");
        wire.server->readCommand();
        EXPECT_EQ(wire.received(), "OK file stored\n") << c.mode;
        EXPECT_EQ(wire.command("putFileStart " + pieces), "OK file created\n");
        EXPECT_EQ(wire.command(std::string("putFileEnd ") + c.mode + " 0"), "OK file closed\n");
        for (const std::string& name : {whole, pieces}) {
            struct stat st;
            ASSERT_EQ(stat((track + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, c.stored) << c.mode << " " << name;
        }
    }
}

TEST(SessionCommands, AnonymousConnectionsNeverSeeAnAccountsSessions) {
    if (store == nullptr) store = new Store();
    // Accounts whose names an anonymous connection could take: "unknown",
    // and "Linux_1000_joe", which "system Linux" and "user 1000 joe" made.
    std::vector<std::string> made;
    for (const char* account : {"unknown", "Linux_1000_joe"}) {
        TestWire owner;
        owner.server->loginHash = "*";
        owner.server->user = account;
        ASSERT_EQ(owner.command("newSession private"), "OK \n");
        owner.sendRaw("putFile secret.txt 2 600 0\nhi");
        owner.server->readCommand();
        ASSERT_EQ(owner.received(), "OK file stored\n");
        made.push_back(owner.server->session->getDirectory().getPath().cstr());
    }
    const std::vector<std::vector<const char*>> identities = {{}, {"system Linux", "user 1000 joe"}};
    for (const auto& lines : identities) {
        TestWire anonymous;
        for (const char* line : lines) ASSERT_EQ(anonymous.command(line), "OK \n");
        EXPECT_EQ(anonymous.command("listSessions"), "OK \n");
        EXPECT_EQ(anonymous.command("getSessionInfo private"), "HINT files 0\nHINT tracks 0\nOK \n");
        // Its own sessions are listed by their number.
        ASSERT_EQ(anonymous.command("newSession"), "OK \n");
        char number[16];
        snprintf(number, sizeof number, "%04d", anonymous.server->connectionNumber);
        EXPECT_EQ(anonymous.command("listSessions"), "HINT " + std::string(number) + "\nOK \n");
        EXPECT_EQ(anonymous.server->session->getId().cstr()[0], ':');
    }
    for (const std::string& dir : made) EXPECT_TRUE(exists(dir + "/track001/secret.txt")) << dir;

    // A very long anonymous name still gives a session.
    TestWire longName;
    longName.command("system " + std::string(900, 's'));
    longName.command("user 1 x");
    EXPECT_EQ(longName.command("newSession"), "OK \n");
    EXPECT_LE(longName.server->session->getId().length(), 64);
}

}  // namespace
}  // namespace pyrelle
