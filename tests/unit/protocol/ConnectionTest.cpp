/*
 * Tests the server's side of a client connection, from the greeting to the record written when it
 * ends. A TestWire holds a Server and the client's end of the line: a test sends lines, lets run,
 * readCommand or filterCancel handle them, and compares the replies and the server's fields.
 * command() does one such round, while send() leaves the reading to the test. Configuration items,
 * the accounts file and object, the log directory and the server's static waits are shared by the
 * process, so the tests that change them mostly do so through helpers that undo it at the end of a
 * scope.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "accounts/Accounts.h"
#include "accounts/PasswordHash.h"
#include "config/Config.h"
#include "protocol/Server.h"
#include "daemon/Connections.h"
#include "TestFiles.h"
#include "TestWire.h"

namespace pyrelle {
namespace {

// Without the variable the tests use the current directory.
std::string testDir() {
    const char* dir = getenv("ProtocolTestDir");
    return dir != nullptr ? dir : ".";
}

// The mode is set after writing, so it holds for a file that existed before and does not depend on
// the umask.
void writeFile(const std::string& path, const std::string& text, int mode = 0600) {
    writeText(path, text);
    chmod(path.c_str(), mode);
}

// passwordHash hands over a String that the caller deletes. Equal passwords give equal text here,
// which the login tests use to tell an old hash from a rewritten one.
std::string hashOf(const char* password) {
    String* h = passwordHash(password);
    std::string text = h->cstr();
    delete h;
    return text;
}

// ------------------------------------------------------------ replies

TEST(Replies, FinalRepliesNeedAnOpenCommand) {
    TestWire wire;
    Server& s = *wire.server;
    s.ok("nothing open");
    EXPECT_EQ(wire.received(), "");
    // Two open commands allow two final replies. The ok and the first err use them up, so the
    // second err is dropped and the count stays at 0 instead of going below.
    s.openCommands = 2;
    s.ok("%s", "");
    s.err("bad %d", 7);
    s.err("no more");
    EXPECT_EQ(wire.received(), "OK \nERR bad 7\n");
    EXPECT_EQ(s.openCommands, 0);
}

TEST(Replies, TextsAreCutAtTheirFirstLineFeed) {
    TestWire wire;
    Server& s = *wire.server;
    // The one open command is for err; toClient needs none.
    s.openCommands = 1;
    s.err("first\nsecond");
    s.toClient("HINT", "a\nb");
    EXPECT_EQ(wire.received(), "ERR first\nHINT a\n");
    s.toClient("HINT", scratch.append("two\nlines"));  // the String form sends nothing
    s.toClient("HINT", scratch.append("one line"));
    // received() returns only what came since the last call, so the lines checked above do not
    // show up again.
    EXPECT_EQ(wire.received(), "HINT one line\n");
}

// Lines tagged CDRECORD and MKISOFS are held back until their switch is on, while other tags pass.
// The doubled percent sign is needed because the text is a printf format.
TEST(Replies, ToolTagsOnlyWhenAskedForAndNothingWhileOffline) {
    TestWire wire;
    Server& s = *wire.server;
    s.toClient("CDRECORD", "hidden");
    s.toClient("MKISOFS", "hidden");
    s.showCdrecord = true;
    s.toClient("CDRECORD", "shown %d%%", 50);
    s.toClient("Pyrecheck", "always");
    EXPECT_EQ(wire.received(), "CDRECORD shown 50%\nPyrecheck always\n");
    // Offline silences final replies and hints alike. The ok that was not sent also leaves its
    // command open, so the count stays at 1.
    s.offline = true;
    s.openCommands = 1;
    s.ok("%s", "");
    s.toClient("HINT", "x");
    EXPECT_EQ(wire.received(), "");
    EXPECT_EQ(s.openCommands, 1);
}

TEST(Replies, LongTextIsWrittenWhole) {
    TestWire wire;
    Server& s = *wire.server;
    std::string text(5000, 'x');
    s.toClient("HINT", "%s", text.c_str());
    // With the tag, the space and the line feed, 5006 bytes must arrive as one line.
    EXPECT_EQ(wire.received(), "HINT " + text + "\n");
}

// ------------------------------------------------------------ greeting

// Runs the greeting and a "quit"; returns everything sent.
std::string greetAndQuit(TestWire& wire) {
    // The line is queued before run starts. run greets, then finds "quit" and returns; without it
    // the call would go on waiting for a command.
    wire.send("quit");
    wire.server->run();
    return wire.received();
}

// The empty line of the greeting file is sent as an INFO without text, and the last line is sent
// although it has no line feed. The two OK lines at the end answer the connection itself and the
// "quit".
TEST(Greeting, InfoFeaturesGreetingFileAndConnected) {
    std::string greetingPath = config.getGreetingPath().cstr();
    std::string saved = readText(greetingPath);
    writeFile(greetingPath, "Hello there\n\nlast line without feed");
    TestWire wire;
    std::string out = greetAndQuit(wire);
    // The file is put back before the checks, so a failed assertion cannot leave the test's
    // greeting in place.
    writeFile(greetingPath, saved);
    EXPECT_EQ(out.rfind("INFO Pyrelle Pro 2.6.3\nHINT ", 0), 0u) << out;
    char speeds[128];
    snprintf(speeds, sizeof speeds, "HINT defaultSpeed %d\nHINT maxCopies %d\nHINT maxSpeed %d\n",
             config.getDefaultSpeed(), config.getMaxCopies(), config.getMaxSpeed());
    EXPECT_NE(out.find(speeds), std::string::npos) << out;
    const std::string tail = "INFO Hello there\nINFO \nINFO last line without feed\nOK connected\nOK \n";
    // Guards the subtraction below, which would wrap round if the output were shorter than the
    // expected tail.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_TRUE(wire.server->quit);
}

// The overrides last for this test. The expected pairs and triples are searched as one string, so
// their order is fixed and no other hint may come between them.
TEST(Greeting, FeatureHintsFollowTheItems) {
    ItemOverride anon("anonymousUse", "off");
    ItemOverride audio("audioCDSupport", "off");
    ItemOverride mp3("MP3decoding", "off");
    ItemOverride managed("managedAccounts", "on");
    ItemOverride overburn("overburnSupport", "on");
    TestWire wire;
    wire.server->sendFeatures();
    std::string out = wire.received();
    EXPECT_EQ(out.find("HINT anonymousUse\n"), std::string::npos);
    EXPECT_EQ(out.find("HINT audioCDSupport\n"), std::string::npos);
    EXPECT_EQ(out.find("HINT mp3\n"), std::string::npos);
    EXPECT_NE(out.find("HINT ogg\nHINT overburnSupport\nHINT verify\n"), std::string::npos) << out;
    EXPECT_NE(out.find("HINT managedAccounts\nHINT writeProtection\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("copySupport"), std::string::npos);  // no drive can read CDs
}

// The connection being greeted is part of the count: with a limit of 1 the first one gets in. It
// keeps its place after "quit" for as long as its TestWire exists, so the third is refused.
TEST(Greeting, ConnectionLimitCountsThisConnection) {
    ItemOverride limit("maxOpenConnections", "1");
    TestWire first;
    EXPECT_NE(greetAndQuit(first).find("OK connected\n"), std::string::npos);
    TestWire second;  // first is still open
    TestWire third;
    third.server->run();  // ends at once, nothing more is read
    std::string out = third.received();
    // The line feed in front shows that other greeting lines were sent before the refusal.
    EXPECT_NE(out.find("\nERR 1 users (the maximum) are already connected\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("OK connected"), std::string::npos);
    EXPECT_TRUE(third.server->quit);
}

// ------------------------------------------------------------ reading and parsing

TEST(Parsing, LinesAndTheirReplies) {
    // Commands with a usage text answer a wrong number of arguments with that text, the others
    // with "error in command". A number must be the whole argument, so "4x" is refused like a
    // word.
    static const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"noop", "OK \n"},
        {"NoOp extra words are fine", "OK \n"},
        {"", "ERR empty command\n"},
        {"   ", "ERR empty command\n"},
        {"foo", "ERR unknown command\n"},
        {"add x", "ERR unknown command\n"},  // only recorded while a project is open
        {"burnSession", "ERR no open session\n"},
        {"system a b c", "ERR error in command\n"},
        {"login joe", "ERR error in command\n"},
        {"changePassword", "ERR error in command\n"},
        {"setProtocol", "ERR invalid\n"},
        {"setProtocol four", "ERR invalid\n"},
        {"setProtocol 4x", "ERR invalid\n"},
        {"setProtocol 1 2", "ERR invalid\n"},
        {"setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD-R-DL | DVD+R-DL | BD-R | BD-RE]\n"},
        {"setVolumeID a b", "ERR setVolumeID <ID>\n"},
        {"setAcceptKey", "ERR setAcceptKey <key>\n"},
        {"setWriteProtection", "ERR setWriteProtection <key>\n"},
        {"setBootImage", "ERR setBootImage <filename>\n"},
        {"setCopies", "ERR missing or invalid argument\n"},
        {"setSpeed x", "ERR missing or invalid argument\n"},
        {"changePassword new", "ERR Not logged in.\n"},
        {"client any thing", "OK \n"},
        {"vm", "OK \n"},
    };
    // The cases share one connection. After each line it must still be open with no command
    // waiting for its reply, so an error neither ends it nor answers twice. The refused
    // setProtocol lines leave it at protocol 1.
    TestWire wire;
    for (const auto& c : cases) {
        EXPECT_EQ(wire.command(c.line), c.reply) << "line: " << c.line;
        EXPECT_FALSE(wire.server->quit) << c.line;
        EXPECT_EQ(wire.server->openCommands, 0) << c.line;
    }
}

TEST(Parsing, ControlCharactersCloseTheConnection) {
    for (const char* line : {"noop\tx", "no\x01op", "\x1b[A"}) {
        // A control character ends the connection, so every line needs a new one.
        TestWire wire;
        EXPECT_EQ(wire.command(line), "ERR command contains control-characters\n") << line;
        EXPECT_TRUE(wire.server->quit);
    }
    // CR LF ends a line; bytes of 128 and above are allowed.
    TestWire wire;
    EXPECT_EQ(wire.command("noop\r"), "OK \n");
    EXPECT_EQ(wire.command("system Linux\xE9"), "OK \n");
    EXPECT_STREQ(wire.server->clientSystem.cstr(), "Linux\xE9");
}

TEST(Parsing, ClientLeavingEndsTheLoop) {
    TestWire wire;
    wire.closeClient();
    // The read finds the end of the stream instead of a line, which must set quit; otherwise the
    // command loop would not end.
    wire.server->readCommand();
    EXPECT_TRUE(wire.server->quit);
}

TEST(Parsing, LongLinesAreRefusedWhole) {
    // A line longer than the buffer is one refused command, never pieces
    // that run on their own; the next line is read as usual.
    static const struct {
        // The length does not include the line ending. 1023 characters are the most that are
        // accepted, also when a carriage return follows, and 1024 are refused with either ending.
        size_t length;
        const char* ending;
        const char* reply;
    } cases[] = {
        {1022, "\n", "OK \n"},
        {1023, "\n", "OK \n"},
        {1023, "\r\n", "OK \n"},
        {1024, "\n", "ERR command too long\n"},
        {1024, "\r\n", "ERR command too long\n"},
        {1100, "\n", "ERR command too long\n"},
        {70000, "\n", "ERR command too long\n"},
    };
    TestWire wire;
    for (const auto& c : cases) {
        // "noop " has five characters, so the filling brings the line to exactly c.length.
        std::string line = "noop " + std::string(c.length - 5, 'a');
        // Sending runs on its own thread because 70000 bytes may not fit into the socket's buffer;
        // the writer then blocks until the server reads.
        std::thread writer([&] { wire.sendRaw(line + c.ending + "noop\n"); });
        wire.server->readCommand();
        writer.join();
        // One more read must be enough to reach the "noop". If the rest of a long line were taken
        // as commands, this read would answer a piece of it instead.
        wire.server->readCommand();
        EXPECT_EQ(wire.received(), std::string(c.reply) + "OK \n") << c.length;
        EXPECT_EQ(wire.server->openCommands, 0) << c.length;
        EXPECT_FALSE(wire.server->quit);
    }
}

TEST(Parsing, RefusedUploadLinesConsumeTheirBytes) {
    // The bytes that follow an upload command are never read as commands,
    // whatever refuses the line. Each case sends the line, its bytes (a
    // command of their own, "setCopies 3"), then "noop".
    std::string longName(1100, 'n');
    // Twelve bytes with the line feed, so the upload lines below announce 12. If the server took
    // them as a command, copies would change from 1 to 3.
    static const std::string payload = "setCopies 3\n";
    const std::string length = std::to_string(payload.size());
    // The length is the second argument of putFile and putTrack but the first of putFileContinue.
    // It must be found in a line that is too long, has too few or too many arguments, or comes
    // without an open session.
    const struct {
        std::string line;
        const char* reply;
    } cases[] = {
        {"putFile " + longName + " " + length + " 644 0", "ERR command too long\n"},
        {"putFile x " + length + " 644", "ERR error in command\n"},
        {"putFile x " + length, "ERR error in command\n"},
        {"putTrack wav " + length + " extra", "ERR error in command\n"},
        {"putFile a " + length + " 644 0 more words", "ERR no open session\n"},  // past four: ignored
        {"putTrack " + longName + " " + length, "ERR command too long\n"},
        {"putFileContinue " + length + " " + longName, "ERR command too long\n"},
    };
    for (const auto& c : cases) {
        TestWire wire;
        std::thread writer([&] { wire.sendRaw(c.line + "\n" + payload + "noop\n"); });
        // Refuses the line and consumes its bytes in one call, so that the next call starts at
        // "noop".
        wire.server->readCommand();
        writer.join();
        wire.server->readCommand();
        EXPECT_EQ(wire.received(), std::string(c.reply) + "OK \n") << c.line.substr(0, 40);
        EXPECT_EQ(wire.server->options.copies, 1) << c.line.substr(0, 40);
    }
    // With the percent form, the length is read as decoded.
    TestWire wire;
    wire.command("setProtocol 4");
    // "%31%32" decodes to "12", the size of the payload. The length must be decoded before it is
    // used, even though the line itself is refused as too long.
    std::thread writer([&] { wire.sendRaw("putFile " + longName + " %31%32 644 0\n" + payload + "noop\n"); });
    wire.server->readCommand();
    writer.join();
    wire.server->readCommand();
    EXPECT_EQ(wire.received(), "ERR command too long\nOK \n");
    EXPECT_EQ(wire.server->options.copies, 1);
}

// The file holds the whole line buffer, so the test sends a longer line with a password first.
// That line has 41 characters and the unknown one 19; without clearing, bytes 20 to 40 of the
// saved file would still show the end of the password.
TEST(Parsing, UnknownLineIsSavedWhole) {
    std::string dir = testDir() + "/log/lineStr";
    TestWire wire;
    wire.command("login joe averyveryverylongsecretpassword");  // fails: no account needed for the test
    wire.command("frobnicate the disc");
    char prefix[32];
    snprintf(prefix, sizeof prefix, "pid%04d.", (int)getpid());
    std::string newest;
    // Files of this process are numbered after its pid. Searching from 999 downwards finds the one
    // with the highest number.
    for (int i = 999; i >= 0 && newest.empty(); i--) {
        char name[64];
        snprintf(name, sizeof name, "%s%03d", prefix, i);
        if (access((dir + "/" + name).c_str(), F_OK) == 0) newest = dir + "/" + name;
    }
    ASSERT_FALSE(newest.empty());
    std::string saved = readText(newest);
    ASSERT_EQ(saved.size(), 1024u);
    // 19 characters and the terminating zero; the length is given because the constructor would
    // otherwise stop at that zero.
    EXPECT_EQ(saved.substr(0, 20), std::string("frobnicate the disc\0", 20));
    // Nothing of the earlier password line is left in the buffer.
    EXPECT_EQ(saved.find("secret"), std::string::npos);
    // From byte 20 to the end of the 1024 bytes there must be nothing but zeros.
    EXPECT_EQ(saved.find_first_not_of('\0', 20), std::string::npos);
}

// Names of the regular files in dir.
std::vector<std::string> filesIn(const std::string& dir) {
    // A directory that cannot be opened counts as empty, which suits the callers that removed it
    // just before. Names that begin with a dot are left out, and with them "." and "..".
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

TEST(Parsing, SavedUnknownLinesAreBounded) {
    std::string dir = testDir() + "/log/lineStr";
    removeTree(dir);
    // Per connection: the first ten unknown lines only.
    {
        // The block ends the connection, so the next one starts with an allowance of its own.
        TestWire wire;
        // The reply stays the same after the allowance is used up; only the saving stops.
        for (int i = 0; i < 25; i++) EXPECT_EQ(wire.command("unknown" + std::to_string(i)), "ERR unknown command\n");
    }
    EXPECT_EQ(filesIn(dir).size(), (size_t)Server::MAX_SAVED_LINES);
    {
        TestWire another;
        another.command("frob");
    }
    EXPECT_EQ(filesIn(dir).size(), (size_t)Server::MAX_SAVED_LINES + 1);

    // In all: at most 1000 files; past that the oldest are removed, down to 900.
    removeTree(dir);
    mkdir(dir.c_str(), 0700);
    for (int i = 0; i < Server::MAX_SAVED_FILES + 5; i++) {
        std::string path = dir + "/old" + std::to_string(i);
        writeText(path, "x");
        // The files are made within moments of each other, so they get times one second apart,
        // with old0 the oldest. Removal by age then has one possible result.
        struct timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    TestWire wire;
    wire.command("newest line");
    std::vector<std::string> names = filesIn(dir);
    // A limit of 1000 leaves 1000 - 100 = 900 files after a clean-up.
    const int kept = Server::MAX_SAVED_FILES - Server::MAX_SAVED_FILES / 10;
    EXPECT_EQ(names.size(), (size_t)kept);
    // 1005 old files and the new one make 1006, so 106 must go: old0 to old105. old106 is the
    // oldest that stays.
    const int removed = Server::MAX_SAVED_FILES + 5 + 1 - kept;  // the oldest ones
    for (int i = 0; i < removed; i++) {
        EXPECT_EQ(std::count(names.begin(), names.end(), "old" + std::to_string(i)), 0) << i;
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "old" + std::to_string(removed)), 1);
    // Below the limit again, nothing more is removed.
    TestWire next;
    next.command("one more");
    EXPECT_EQ(filesIn(dir).size(), (size_t)kept + 1);
    // names was read before the last command, so it holds a single file with the "pid" prefix, the
    // one for "newest line".
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("pid", 0) == 0; }), 1);
    removeTree(dir);
}

// The protocol chooses one form and leaves the other untouched: at 1 the "\_" becomes a space and
// "%20" stays, at 4 it is the reverse. With UTF-8 on, "%u00E9" gives two bytes, and the code 0 of
// "%00" becomes an underscore.
TEST(Parsing, ArgumentsAreDecodedByProtocol) {
    ItemOverride utf8("useUTF8", "on");
    TestWire wire;
    wire.command("system My\\_Box My%20Box");  // protocol 1: backslash form
    EXPECT_STREQ(wire.server->clientSystem.cstr(), "My Box");
    EXPECT_STREQ(wire.server->clientSystemDetail.cstr(), "My%20Box");
    wire.command("setProtocol 4");
    wire.command("system My\\_Box My%20File%u00E9%00");
    EXPECT_STREQ(wire.server->clientSystem.cstr(), "My\\_Box");
    EXPECT_STREQ(wire.server->clientSystemDetail.cstr(), "My File\xC3\xA9_");
}

// ------------------------------------------------------------ identification

TEST(Identification, UserNameOfAnAnonymousConnection) {
    // The name is built as system, id and user name, with "unknown" for a missing part. An id of
    // "noID", in upper or lower case, is left out together with its dash. Unused places in lines
    // are null and skipped.
    static const struct {
        const char* lines[3];
        const char* user;
    } cases[] = {
        {{"system Linux", "user 1000 joe", nullptr}, "Linux-1000-joe"},
        {{"system Linux", "user noID joe", nullptr}, "Linux-joe"},
        {{"system Linux", "user NOID joe", nullptr}, "Linux-joe"},
        {{"user", nullptr, nullptr}, "unknown-unknown"},
        {{"user 7", "user 8 ann", nullptr}, "unknown-7-unknown"},  // set once
    };
    for (const auto& c : cases) {
        TestWire wire;
        for (const char* line : c.lines) {
            if (line != nullptr) {
                EXPECT_EQ(wire.command(line), "OK \n") << line;
            }
        }
        EXPECT_STREQ(wire.server->user.cstr(), c.user);
        // A loginHash of "unknown" marks a connection that has not logged in, whatever name the
        // client gave itself.
        EXPECT_STREQ(wire.server->loginHash.cstr(), "unknown");
    }
}

TEST(Identification, SetProtocolSwitchesToolOutputOn) {
    TestWire wire;
    wire.command("setProtocol 1");
    EXPECT_FALSE(wire.server->showCdrecord || wire.server->showMkisofs);
    wire.command("setProtocol 2");
    EXPECT_TRUE(wire.server->showCdrecord && wire.server->showMkisofs);
    EXPECT_EQ(wire.server->options.protocol, 2);
    // joliet is on from the defaults of protocol 1. A reset at protocol 2 would turn it off, so
    // this shows that setProtocol alone leaves the options as they were.
    EXPECT_TRUE(wire.server->options.joliet);  // options are not reset by it
}

TEST(Identification, QuitEndsTheConnection) {
    TestWire wire;
    EXPECT_EQ(wire.command("quit now"), "OK \n");
    EXPECT_TRUE(wire.server->quit);
}

// ------------------------------------------------------------ accounts

class AccountsTest : public testing::Test {
protected:
    // The accounts file must exist before the new Accounts object, and mailDir and mailLog before
    // setMail, which builds its script from them. The global accounts pointer owns its object, so
    // the old one is deleted first.
    void SetUp() override {
        path = config.getAccountsPath().cstr();
        writeFile(path, "joe:" + hashOf("secret") + ":joe@example.org\n" + "ann:" + hashOf("pw") +
                            ":ann@example.org\n");
        delete accounts;
        accounts = new Accounts();
        mailDir = testDir() + "/mailbin";
        mkdir(mailDir.c_str(), 0700);
        mailLog = mailDir + "/mail.log";
        unlink(mailLog.c_str());
        setMail(0);
        oldPath = getenv("PATH");
        // The test's own "mail" is found first, and the rest of the search path stays usable for
        // the script's shell.
        setenv("PATH", (mailDir + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so the changed search path must not reach
        // later tests.
        setenv("PATH", oldPath.c_str(), 1);
        unlink(path.c_str());
    }
    // A mail program that records its arguments, one a line, and its input.
    void setMail(int status) {
        // The script writes its arguments one a line, then "----", then its input, so a test can
        // see where an argument begins and ends. It calls cat by its full path and therefore does
        // not need it on the search path. The given status is its exit code.
        writeFile(mailDir + "/mail",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + mailLog +
                      "'\necho ---- >> '" + mailLog + "'\n/bin/cat >> '" + mailLog + "'\nexit " +
                      std::to_string(status) + "\n",
                  0700);
    }
    std::string path, mailDir, mailLog, oldPath;
};

// The hash field of name's first line in the accounts file.
std::string storedHash(const std::string& path, const std::string& name) {
    // The name is matched with its colon and, except at the start of the file, with the line feed
    // before it, so "ann" is not found inside "joann:". That line feed is then stepped over. The
    // hash runs from after the name's colon to the next colon; an unknown name gives an empty
    // string.
    std::string text = readText(path);
    size_t at = text.rfind(name + ":", 0) == 0 ? 0 : text.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    if (at != 0) at++;
    size_t from = at + name.size() + 1;
    return text.substr(from, text.find(':', from) - from);
}

// Below protocol 3 a login is answered with OK but not checked, and it changes neither the user
// nor loginHash. The later cases show that a failed login also leaves the name alone and that a
// good one replaces an earlier one.
TEST_F(AccountsTest, LoginChecksOnlyFromProtocolThree) {
    TestWire wire;
    EXPECT_EQ(wire.command("login joe wrong"), "OK LOGIN completed\n");  // protocol 1
    EXPECT_STREQ(wire.server->loginHash.cstr(), "unknown");
    wire.command("setProtocol 4");
    EXPECT_EQ(wire.command("login joe wrong"), "ERR Invalid password.\n");
    EXPECT_EQ(wire.command("login nobody secret"), "ERR Unknown user.\n");
    EXPECT_STREQ(wire.server->user.cstr(), "unknown");
    EXPECT_EQ(wire.command("LOGIN joe secret"), "OK LOGIN completed\n");
    EXPECT_STREQ(wire.server->user.cstr(), "joe");
    EXPECT_STRNE(wire.server->loginHash.cstr(), "unknown");
    // Neither the password nor a hash of it is left in the line buffer.
    EXPECT_EQ(std::string(wire.server->lineStr), "LOGIN joe ********");
    EXPECT_EQ(wire.command("login ann pw"), "OK LOGIN completed\n");  // replaces the name
    EXPECT_STREQ(wire.server->user.cstr(), "ann");
    // A logged-in connection is no longer named by the client.
    EXPECT_EQ(wire.command("user 1000 joe"), "OK \n");
    EXPECT_STREQ(wire.server->user.cstr(), "ann");
}

// A good login is the moment when the server has the plain password and can hash it again. "$6$"
// is the prefix of the SHA-512 form of crypt. The rewritten record must keep its name and address,
// and the other records must stay as they were.
TEST_F(AccountsTest, LoginUpgradesAnOldHash) {
    ASSERT_EQ(storedHash(path, "joe"), hashOf("secret"));  // the fixture's DES form
    TestWire wire;
    wire.command("setProtocol 4");
    EXPECT_EQ(wire.command("login joe wrong"), "ERR Invalid password.\n");
    EXPECT_EQ(storedHash(path, "joe"), hashOf("secret"));  // only a good login rewrites it
    EXPECT_EQ(wire.command("login joe secret"), "OK LOGIN completed\n");
    std::string upgraded = storedHash(path, "joe");
    EXPECT_EQ(upgraded.rfind("$6$", 0), 0u) << upgraded;
    EXPECT_NE(readText(path).find("joe:" + upgraded + ":joe@example.org\n"), std::string::npos);
    EXPECT_EQ(storedHash(path, "ann"), hashOf("pw"));  // other accounts are left alone
    EXPECT_EQ(wire.command("login joe secret"), "OK LOGIN completed\n");
    EXPECT_EQ(storedHash(path, "joe"), upgraded);  // the current form is kept
    // A password that differs in its last letter must fail against the new hash too.
    EXPECT_EQ(wire.command("login joe secreT"), "ERR Invalid password.\n");
}

// The new passwords share their first eight characters, which is all that the DES form of crypt
// looks at. "abcdefghWRONG" would pass if the new password were still stored in that form.
TEST_F(AccountsTest, ChangePasswordOfTheLoggedInUser) {
    TestWire wire;
    wire.command("setProtocol 3");
    EXPECT_EQ(wire.command("changePassword new"), "ERR Not logged in.\n");
    wire.command("login joe secret");
    EXPECT_EQ(wire.command("changePassword abcdefghSECRET"), "OK \n");
    EXPECT_EQ(std::string(wire.server->lineStr), "changePassword ********");
    std::string hash = storedHash(path, "joe");
    EXPECT_EQ(hash.rfind("$6$", 0), 0u) << hash;
    EXPECT_NE(readText(path).find("joe:" + hash + ":joe@example.org\n"), std::string::npos);
    // Every character counts, not only the first eight.
    EXPECT_EQ(wire.command("login joe abcdefghWRONG"), "ERR Invalid password.\n");
    // The password before the change must no longer work.
    EXPECT_EQ(wire.command("login joe secret"), "ERR Invalid password.\n");
    EXPECT_EQ(wire.command("login joe abcdefghSECRET"), "OK LOGIN completed\n");
    // Equal passwords give different hashes (a salt of their own).
    wire.command("login ann pw");
    EXPECT_EQ(wire.command("changePassword abcdefghSECRET"), "OK \n");
    EXPECT_NE(storedHash(path, "ann"), hash);
}

TEST_F(AccountsTest, WrongPasswordWaitsOnItsConnectionOnly) {
    // The pause is a static of Server, so it is set back in a destructor, which also runs when an
    // assertion leaves the test early.
    struct PauseSetting {
        PauseSetting() { Server::wrongPasswordPause = 1000; }
        ~PauseSetting() { Server::wrongPasswordPause = 0; }
    } pause;
    TestWire guesser, other;
    guesser.command("setProtocol 4");
    // send only queues the line. The thread below reads it, so the test can look at the other
    // connection while this one waits.
    guesser.send("login joe wrong");
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration otherTook{};
    std::thread t([&] { guesser.server->readCommand(); });
    // Meanwhile another connection is served at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto otherStart = std::chrono::steady_clock::now();
    EXPECT_EQ(other.command("noop"), "OK \n");
    otherTook = std::chrono::steady_clock::now() - otherStart;
    // About 100 milliseconds of the 1000 have passed, so the answer must still be held back.
    EXPECT_EQ(guesser.received(), "");  // no answer yet
    t.join();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(guesser.received(), "ERR Invalid password.\n");
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    // Had the pause blocked both connections, the "noop" would have taken about 900 milliseconds;
    // the bound of 500 lies well between that and an answer at once.
    EXPECT_LT(otherTook, std::chrono::milliseconds(500));
    // Unknown names wait as well; a good login does not.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(guesser.command("login nobody x"), "ERR Unknown user.\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(guesser.command("login joe secret"), "OK LOGIN completed\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(AccountsTest, AnonymousUseOff) {
    ItemOverride anon("anonymousUse", "off");
    TestWire wire;
    // These commands identify the client or prepare a login, so they must work before it.
    // "setProtocol 4" is needed for the login below, which is checked only from protocol 3.
    for (const char* line : {"client x", "vm", "system Linux", "user 1 joe", "setProtocol 4"}) {
        EXPECT_EQ(wire.command(line), "OK \n") << line;
    }
    // The refusal comes before the line is judged: an unknown command and an empty line get the
    // same answer as a known one.
    for (const char* line : {"noop", "setJoliet", "foo", ""}) {
        EXPECT_EQ(wire.command(line), "ERR Anonymous use is not permitted.\n") << line;
    }
    EXPECT_EQ(wire.command("login joe secret"), "OK LOGIN completed\n");
    EXPECT_EQ(wire.command("noop"), "OK \n");
}

TEST_F(AccountsTest, NewAccountMailsThePasswordWithoutAShell) {
    TestWire wire;
    wire.command("setProtocol 4");
    // After decoding, the address holds a space and "$(id)". A shell would split the one and run
    // the other; here both must reach the mail program as one unchanged argument.
    EXPECT_EQ(wire.command("newAccount bob -oQ/tmp/x%20$(id)@example.org"), "OK added\n");
    std::string mail = readText(mailLog);
    // The "--" before the address ends the options, so an address that begins with "-o" is not
    // taken as one.
    const std::string args = "-s\nPyrelle Account\n--\n-oQ/tmp/x $(id)@example.org\n----\nUser: bob, Password: ";
    ASSERT_EQ(mail.substr(0, args.size()), args) << mail;
    std::string password = mail.substr(args.size());
    // Eight capital letters and the line feed after them.
    ASSERT_EQ(password.size(), 9u) << mail;
    EXPECT_EQ(password.back(), '\n');
    password.pop_back();
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << password;
    std::string hash = storedHash(path, "bob");
    EXPECT_EQ(hash.rfind("$6$", 0), 0u) << hash;
    EXPECT_NE(readText(path).find("\nbob:" + hash + ":-oQ/tmp/x $(id)@example.org\n"), std::string::npos);
    // The mailed password must be the one whose hash was stored.
    EXPECT_EQ(wire.command("login bob " + password), "OK LOGIN completed\n");
    EXPECT_EQ(wire.command("newAccount bob bob@example.org"), "ERR ID already in use.\n");
}

TEST_F(AccountsTest, NewAccountRefusals) {
    // The percent forms are decoded before the check, so "%0A" is a real line feed; written to the
    // accounts file it would start a record of its own. Names are also refused when they hold
    // separators of a path or a record, or match names used in the log directory.
    const struct {
        std::string line;
        const char* reply;
    } cases[] = {
        {"newAccount a-b a@b", "ERR invalid user name\n"},
        {"newAccount a:b a@b", "ERR invalid user name\n"},
        {"newAccount a/b a@b", "ERR invalid user name\n"},
        {"newAccount a\\b a@b", "ERR invalid user name\n"},
        {"newAccount a..b a@b", "ERR invalid user name\n"},
        {"newAccount evil%0Aroot a@b", "ERR invalid user name\n"},
        {"newAccount tab%09 a@b", "ERR invalid user name\n"},
        {"newAccount eve a@b%0Aroot:x:y", "ERR invalid e-mail address\n"},
        {"newAccount dave not-an-email", "ERR invalid e-mail address: name@domain expected\n"},
        {"newAccount dave @example.org", "ERR invalid e-mail address: name@domain expected\n"},
        {"newAccount dave dave@", "ERR invalid e-mail address: name@domain expected\n"},
        {"newAccount x.log a@b", "ERR reserved user name\n"},
        {"newAccount a.vlogx a@b", "ERR reserved user name\n"},
        {"newAccount connects a@b", "ERR reserved user name\n"},
        {"newAccount lineStr a@b", "ERR reserved user name\n"},
        {"newAccount newAccount", "ERR error in command\n"},
        // names that would lead to the projects' root or hidden files
        {"newAccount . a@b", "ERR invalid user name\n"},
        {"newAccount .hidden a@b", "ERR invalid user name\n"},
        // longer than 32 characters: the spool would cut it
        {"newAccount " + std::string(33, 'x') + " a@b", "ERR invalid user name\n"},
        // the name of an anonymous connection before it says who it is
        {"newAccount unknown a@b", "ERR reserved user name\n"},
    };
    std::string before = readText(path);
    TestWire wire;
    wire.command("setProtocol 4");
    for (const auto& c : cases) EXPECT_EQ(wire.command(c.line), c.reply) << c.line;
    // None of the refused lines may have changed the accounts file, not even for a moment that
    // left traces in it.
    EXPECT_EQ(readText(path), before);
    EXPECT_NE(access(mailLog.c_str(), F_OK), 0);  // no mail was sent
    // 32 characters are the longest name that is accepted; the table has the refusal of 33.
    EXPECT_EQ(wire.command("newAccount " + std::string(32, 'x') + " a@b"), "OK added\n");
    ItemOverride managed("managedAccounts", "on");
    // The name and address are acceptable here, so the refusal can only come from the
    // managedAccounts item.
    EXPECT_EQ(wire.command("newAccount bob b@c"), "ERR Ask the admin for an account!\n");
}

// Login refuses only names unsafe as a path or a field of a record, before
// the accounts file is read; accounts made by hand with names newAccount
// would refuse (a "-", a reserved word, up to the spool's length) log in.
TEST_F(AccountsTest, LoginRefusesOnlyUnsafeNames) {
    // The name of 63 letters is the longest that may log in; 64 are refused below.
    const std::string handMade[] = {"jean-luc", "back\\slash", "x.log", std::string(63, 'j'), "unknown"};
    std::string file;
    for (const std::string& name : handMade) file += name + ":" + hashOf("pw") + ":a@b\n";
    writeFile(path, file);
    // The global object is replaced after the file was rewritten, so the test does not depend on
    // what the old one remembers.
    delete accounts;
    accounts = new Accounts();
    TestWire wire;
    wire.command("setProtocol 4");
    for (const std::string& name : handMade) {
        // The backslash is sent in percent form, which protocol 4 decodes back to the stored name.
        std::string typed = name == "back\\slash" ? "back%5Cslash" : name;
        EXPECT_EQ(wire.command("login " + typed + " pw"), "OK LOGIN completed\n") << name;
        EXPECT_STREQ(wire.server->user.cstr(), name.c_str());
    }
    // An acceptable name without an account is answered as unknown. The names below get another
    // answer, which shows that they are refused for their form and not looked up.
    EXPECT_EQ(wire.command("login ann pw"), "ERR Unknown user.\n");
    for (const std::string& name : {std::string("."), std::string(".x"), std::string(".."), std::string("a/b"),
                                    std::string("a..b"), std::string(64, 'j'), std::string("tab%09"),
                                    std::string("line%0Afeed")}) {
        EXPECT_EQ(wire.command("login " + name + " pw"), "ERR invalid user name\n") << name;
    }
    // A colon stands for an underscore (the accounts file keeps it so).
    writeFile(path, "a_b:" + hashOf("pw") + ":a@b\n");
    delete accounts;
    accounts = new Accounts();
    EXPECT_EQ(wire.command("login a:b pw"), "OK LOGIN completed\n");
    EXPECT_STREQ(wire.server->user.cstr(), "a_b");
}

TEST_F(AccountsTest, FailedMailRemovesTheAccountAgain) {
    // The exit code 1 counts as a failed mail. Nobody would know the new password then, so the
    // account must go again and the file must be exactly as before.
    setMail(1);
    std::string before = readText(path);
    TestWire wire;
    EXPECT_EQ(wire.command("newAccount bob bob@example.org"),
              "ERR Sending an eMail to bob@example.org failed.\n");
    EXPECT_EQ(readText(path), before);
    unlink((mailDir + "/mail").c_str());  // no mail program on the search path at all
    // The search path now holds just the directory from which "mail" was removed, so the program
    // cannot be started at all. That must end like a program that fails.
    setenv("PATH", mailDir.c_str(), 1);
    EXPECT_EQ(wire.command("newAccount bob bob@example.org"),
              "ERR Sending an eMail to bob@example.org failed.\n");
    EXPECT_EQ(readText(path), before);
}

TEST_F(AccountsTest, MissingAccountsFile) {
    // The Accounts object was made while the file still existed. The error at login shows that the
    // file is opened again for the check.
    unlink(path.c_str());
    TestWire wire;
    wire.command("setProtocol 4");
    std::string expected = "ERR Cannot open " + path + ".\n";
    EXPECT_EQ(wire.command("login joe secret"), expected);
}

// ------------------------------------------------------------ options

TEST(Options, SetCommandsAndTheirFields) {
    // setVerify is among the lines below and is refused when this item is off.
    ItemOverride verify("verify", "on");
    TestWire wire;
    // A reference to the server's own options, so the checks below see later changes, also those
    // by resetOptions.
    BurnOptions& o = wire.server->options;
    static const char* const flagLines[] = {"setBlankTOC", "setBurnOffline", "setDAO", "setDVDVideo",
                                            "setFormat", "setHFS", "setHideContents", "setLaserOff",
                                            "setOverburn", "setRejectEmptyCD", "setRejectWithoutUserID",
                                            "setShowCdrecord", "setShowMkisofs x y", "setVerify"};
    for (const char* line : flagLines) EXPECT_EQ(wire.command(line), "OK \n") << line;
    EXPECT_TRUE(o.blankTOC && o.burnOffline && o.dao && o.dvdVideo && o.format && o.hfs &&
                o.hideContents && o.laserOff && o.overburn && o.rejectEmptyCD &&
                o.rejectWithoutUserID && o.verify);
    EXPECT_TRUE(wire.server->showCdrecord && wire.server->showMkisofs);

    char line[64];
    // The configured maximum is accepted and one more is refused, as are 0 and a second argument.
    // A refused line leaves the earlier value in place.
    snprintf(line, sizeof line, "setCopies %d", config.getMaxCopies());
    EXPECT_EQ(wire.command(line), "OK \n");
    EXPECT_EQ(o.copies, config.getMaxCopies());
    snprintf(line, sizeof line, "setCopies %d", config.getMaxCopies() + 1);
    EXPECT_EQ(wire.command(line), "ERR missing or invalid argument\n");
    EXPECT_EQ(wire.command("setCopies 0"), "ERR missing or invalid argument\n");
    EXPECT_EQ(wire.command("setCopies 2 3"), "ERR missing or invalid argument\n");
    EXPECT_EQ(o.copies, config.getMaxCopies());

    // A speed above the configured maximum is lowered to it instead of refused, and a negative one
    // is stored as it is.
    EXPECT_EQ(wire.command("setSpeed 52"), "OK \n");
    EXPECT_EQ(o.speed, config.getMaxSpeed());
    EXPECT_EQ(wire.command("setSpeed 1"), "OK \n");
    EXPECT_EQ(o.speed, 1);
    EXPECT_EQ(wire.command("setSpeed -3"), "OK \n");
    EXPECT_EQ(o.speed, -3);

    EXPECT_EQ(wire.command("setMedium CD-RW"), "OK \n");
    EXPECT_STREQ(o.medium.cstr(), "CD-RW");
    // The medium is compared with regard to case, and the refused name does not replace the stored
    // one.
    EXPECT_EQ(wire.command("setMedium cd-rw"), "ERR No cd-rw writer available!\n");
    EXPECT_STREQ(o.medium.cstr(), "CD-RW");

    EXPECT_EQ(wire.command("setWaitForEmptyCD"), "OK \n");
    EXPECT_EQ(o.acceptKey.length(), 0);

    EXPECT_EQ(wire.command("resetOptions"), "OK \n");
    EXPECT_FALSE(o.blankTOC || o.verify || o.rejectEmptyCD);
    // A reset does not turn everything off: at protocol 1 these three options are on by default,
    // while from protocol 2 the client must ask for them one by one, as shown below.
    EXPECT_TRUE(o.closeCD && o.joliet && o.rockRidge);  // protocol 1
    EXPECT_EQ(o.copies, 1);
    EXPECT_TRUE(wire.server->showCdrecord);  // not an option: not reset

    wire.command("setProtocol 2");
    wire.command("resetOptions");
    EXPECT_FALSE(o.closeCD || o.joliet || o.rockRidge);
    for (const char* l : {"setCloseCD", "setJoliet", "setRockRidge"}) wire.command(l);
    EXPECT_TRUE(o.closeCD && o.joliet && o.rockRidge);
}

TEST(Options, VerifyNeedsTheItem) {
    ItemOverride verify("verify", "off");
    TestWire wire;
    EXPECT_EQ(wire.command("setVerify"), "ERR not supported\n");
    EXPECT_FALSE(wire.server->options.verify);
}

// The line is decoded once with its arguments and once more by the command: "50%2525" becomes
// "50%25" and then "50%". Keys are cut to 32 characters.
TEST(Options, KeysAndVolumeIDAreDecodedTwiceAndCut) {
    TestWire wire;
    BurnOptions& o = wire.server->options;
    wire.command("setProtocol 4");
    EXPECT_EQ(wire.command("setVolumeID 50%2525"), "OK \n");
    EXPECT_STREQ(o.volumeID.cstr(), "50%");
    std::string key40(40, 'k');
    // A different first letter shows that the beginning of the key is kept and the end cut off.
    key40[0] = 'A';
    EXPECT_EQ(wire.command("setAcceptKey " + key40), "OK \n");
    EXPECT_EQ(std::string(o.acceptKey.cstr()), key40.substr(0, 32));
    // setAcceptKey sets both keys, while setWriteProtection below changes just its own.
    EXPECT_EQ(std::string(o.writeProtection.cstr()), key40.substr(0, 32));
    EXPECT_EQ(wire.command("setWriteProtection mine"), "OK \n");
    EXPECT_STREQ(o.writeProtection.cstr(), "mine");
    EXPECT_EQ(std::string(o.acceptKey.cstr()), key40.substr(0, 32));
    // The text carries the write protection key in front of the given name. The caller owns the
    // returned String.
    String* preparer = wire.server->preparerText("Pyrelle");
    EXPECT_STREQ(preparer->cstr(), "Key: mine, Pyrelle");
    delete preparer;
}

TEST(Options, BootImagePath) {
    TestWire wire;
    // Slashes at the front are removed. ".." is refused only as a whole part of the path, also at
    // its end, so "a..b/c" is a valid name. The cases share one connection: after a refusal the
    // image of the third case must still be stored.
    static const struct {
        const char* line;
        const char* reply;
        const char* stored;
    } cases[] = {
        {"setBootImage /boot/grub.img", "OK \n", "boot/grub.img"},
        {"setBootImage ///x", "OK \n", "x"},
        {"setBootImage a..b/c", "OK \n", "a..b/c"},
        {"setBootImage ../etc/shadow", "ERR file name contains /../\n", "a..b/c"},
        {"setBootImage a/../../b", "ERR file name contains /../\n", "a..b/c"},
        {"setBootImage a/..", "ERR file name contains /../\n", "a..b/c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire.command(c.line), c.reply) << c.line;
        EXPECT_STREQ(wire.server->options.bootImage.cstr(), c.stored) << c.line;
    }
}

// ------------------------------------------------------------ medium filters

TEST(Filters, OutsideAWaitNoReplyAndNoChange) {
    TestWire wire;
    // Set so that the test can see that setAcceptEmptyCD, which clears it during a wait, does
    // nothing here.
    wire.server->options.rejectEmptyCD = true;
    for (const char* line : {"setAcceptEmptyCD", "setAcceptKey2 abc", "SETACCEPTMEDIUM", "setAcceptWithoutUserID"}) {
        EXPECT_EQ(wire.command(line), "") << line;
        EXPECT_EQ(wire.server->openCommands, 0);
    }
    EXPECT_TRUE(wire.server->options.rejectEmptyCD);
    EXPECT_EQ(wire.server->options.acceptKey.length(), 0);
    // The single OK belongs to the "noop"; no late answer to the filter lines may come before it.
    EXPECT_EQ(wire.command("noop"), "OK \n");
}

// filterCancel looks at the client's input during a wait for a medium. It returns 0 while the wait
// may go on, and the number it was given when the wait must end.
TEST(Filters, DuringAWait) {
    TestWire wire;
    Server& s = *wire.server;
    EXPECT_EQ(s.filterCancel(0), 0);  // nothing sent: nothing is read

    s.options.rejectEmptyCD = true;
    wire.send("setAcceptEmptyCD");
    EXPECT_EQ(s.filterCancel(1), 0);
    EXPECT_FALSE(s.options.rejectEmptyCD);
    // The filter line was used up here; a line left pending would run again as a command.
    EXPECT_FALSE(s.linePending);

    s.options.writeProtection = "mine";
    wire.send("setAcceptKey2 " + std::string(40, 'z'));
    EXPECT_EQ(s.filterCancel(1), 0);
    EXPECT_EQ(std::string(s.options.acceptKey.cstr()), std::string(32, 'z'));
    // Unlike setAcceptKey outside a wait, setAcceptKey2 changes the accepted key and leaves the
    // write protection alone.
    EXPECT_STREQ(s.options.writeProtection.cstr(), "mine");
    // Without an argument this is a usage error outside a wait; during one it sets the key to
    // "default".
    wire.send("setAcceptKey");
    EXPECT_EQ(s.filterCancel(1), 0);
    EXPECT_STREQ(s.options.acceptKey.cstr(), "default");

    // setAcceptMedium takes the type of the disc that was found and stores it as the wanted
    // medium.
    s.disc.mediumType = "DVD+RW";
    wire.send("setAcceptMedium");
    EXPECT_EQ(s.filterCancel(1), 0);
    EXPECT_STREQ(s.options.medium.cstr(), "DVD+RW");

    s.options.rejectWithoutUserID = true;
    wire.send("setacceptwithoutuserid");
    EXPECT_EQ(s.filterCancel(1), 0);
    EXPECT_FALSE(s.options.rejectWithoutUserID);
    EXPECT_EQ(wire.received(), "");  // the filters answer nothing

    // Any other line ends the wait and is run next as a command.
    wire.send("noop");
    // The line is read but not run: it stays pending, and the next readCommand takes it instead of
    // reading a new one.
    EXPECT_EQ(s.filterCancel(3), 3);
    EXPECT_TRUE(s.linePending);
    s.readCommand();
    EXPECT_EQ(wire.received(), "OK \n");

    // setBurnOffline goes on waiting; the pending line runs silently later.
    wire.send("setBurnOffline");
    EXPECT_EQ(s.filterCancel(1), 0);
    // The connection is offline before the pending line runs, so its OK is not sent.
    EXPECT_TRUE(s.offline && s.options.burnOffline && s.linePending);
    s.readCommand();
    EXPECT_EQ(wire.received(), "");

    // A client that went away ends the wait.
    TestWire gone;
    gone.closeClient();
    // Returning 0 here would keep the server waiting for a medium that nobody will insert.
    EXPECT_EQ(gone.server->filterCancel(1), 1);
}

// ------------------------------------------------------------ connection bookkeeping

TEST(Connections, NumbersCountsAndTheConnectsRecord) {
    std::string connects = testDir() + "/log/connects";
    // Removes the records of earlier tests, so the file holds exactly the two connections made
    // here.
    unlink(connects.c_str());
    // Counts are compared with this start value, because other connections may be open in the
    // process.
    int open = Connections::openCount();
    int first, second;
    {
        TestWire a;
        TestWire b;
        first = a.server->connectionNumber;
        second = b.server->connectionNumber;
        EXPECT_EQ(Connections::openCount(), open + 2);
        b.command("system Linux");
        b.command("user 1000 joe");
        // This number must appear in the last column of b's record.
        b.server->bytesAnnounced = 12345;
    }
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(Connections::openCount(), open);
    EXPECT_EQ(Connections::nextNumber(), second + 1);
    std::string text = readText(connects);
    // Two lines: "YYYYMMDD hh:mm:ss <user, 20 wide> hh:mm:ss <bytes, 10 wide>".
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    ASSERT_EQ(all.size(), 2u) << text;
    for (const std::string& l : all) {
        // 58 characters: 17 for date and time, 20 for the user, 8 for the duration, 10 for the
        // bytes and three spaces. So the duration starts at 39 and the bytes at 48.
        ASSERT_EQ(l.size(), 17u + 1 + 20 + 1 + 8 + 1 + 10) << l;
        EXPECT_EQ(l.substr(8, 1), " ");
        // The connections end well within a second, so the duration is zero.
        EXPECT_EQ(l.substr(39, 8), "00:00:00");
    }
    // Objects in a block are destroyed in reverse order, so b, made last, writes its record first.
    // The 21 characters are the user column and the space after it.
    EXPECT_EQ(all[0].substr(18, 21), "Linux-1000-joe       ") << all[0];  // b ends first
    EXPECT_EQ(all[0].substr(48), "     12345");
    EXPECT_EQ(all[1].substr(18, 21), "unknown              ");
    EXPECT_EQ(all[1].substr(48), "         0");
}

TEST(Connections, ControlBytesInTheNameDoNotSplitTheRecord) {
    std::string connects = testDir() + "/log/connects";
    unlink(connects.c_str());
    {
        TestWire wire;
        wire.command("setProtocol 4");
        // The line feed and the tab are decoded into the name. In the record they must become
        // underscores; a real line feed would break it into two lines.
        wire.command("system a%0Ab%09c");
        wire.command("user 1 x");
    }
    std::string text = readText(connects);
    ASSERT_GE(text.size(), 37u) << text;
    EXPECT_EQ(text.substr(17, 20), " a_b_c-1-x          ") << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace pyrelle

#include "config/InstallSettings.h"
#include "store/Store.h"

namespace pyrelle {
namespace {

// Shortens the waits of the command loop for a test.
struct ShortWaits {
    // Both waits are statics of Server and apply to every connection, so an object of this type
    // must live as long as the connections it is meant for. The destructor sets the installed
    // values, not the ones found before.
    ShortWaits(int32_t idle, int32_t silentMs) {
        Server::idleSeconds = idle;
        Server::silentAfterMs = silentMs;
    }
    ~ShortWaits() {
        Server::idleSeconds = installIdleSeconds;
        Server::silentAfterMs = ServerLinks::greetingDelayMs;
    }
};

// The steady clock does not jump when the system time is set, so the measured spans hold.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(IdleConnections, ClosedAfterTheLimitWithALineButNeverInsideAnUpload) {
    ShortWaits waits(1, 100);
    // newSession and the upload need the global store. It is made once and left for later tests.
    if (store == nullptr) store = new Store();
    TestWire idle;
    auto start = std::chrono::steady_clock::now();
    idle.server->readCommand();  // nothing comes
    // The lower bound leaves a little room for timing, and the upper one is wide so that a busy
    // machine does not fail the test.
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_TRUE(idle.server->quit);
    EXPECT_EQ(idle.received(), "INFO connection closed: no command for 1 seconds\n");

    // Between the pieces of a file the client may take its time.
    TestWire uploading;
    ASSERT_EQ(uploading.command("newSession"), "OK \n");
    ASSERT_EQ(uploading.command("putFileStart slow"), "OK file created\n");
    // readCommand blocks until a line comes, so it runs on a thread while the test waits past the
    // limit.
    std::thread reader([&] { uploading.server->readCommand(); });
    // Two and a half times the limit of one second. Outside an upload the connection would be
    // closed by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(uploading.server->quit);
    EXPECT_EQ(uploading.received(), "");
    uploading.send("putFileEnd 644 0");
    reader.join();
    EXPECT_EQ(uploading.received(), "OK file closed\n");
    // With the file closed the limit holds again, and the next silent second ends the connection.
    uploading.server->readCommand();  // the upload is over
    EXPECT_TRUE(uploading.server->quit);
    EXPECT_EQ(uploading.received(), "INFO connection closed: no command for 1 seconds\n");
}

// Polls every 10 milliseconds for about 5 seconds at most. The condition is asked once more at the
// end, so a change during the last sleep still counts.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

// Connections that sent nothing since their greeting hold places of their
// own: they do not keep clients out, and are bounded by themselves.
TEST(IdleConnections, SilentConnectionsDoNotTakeTheUsersPlaces) {
    // A limit of 60 seconds keeps the idle closing out of this test, while 100 milliseconds of
    // silence are enough to count as silent.
    ShortWaits waits(60, 100);
    ItemOverride limit("maxOpenConnections", "2");
    TestWire a, b;
    std::thread runA([&] { a.server->run(); });
    std::thread runB([&] { b.server->run(); });
    // Both must have given up their users' places before c connects, or c would be refused.
    ASSERT_TRUE(waitFor([] { return Connections::silentCount() == 2; }));
    // This also takes a's greeting out of the way, so that only its later replies are left to
    // compare.
    EXPECT_NE(a.received().find("OK connected\n"), std::string::npos);

    // Clients that speak are served beside them...
    TestWire c;
    EXPECT_NE(greetAndQuit(c).find("OK connected\nOK \n"), std::string::npos);
    // ...and one more silent one is one too many.
    auto d = std::make_unique<TestWire>();
    d->server->run();
    std::string out = d->received();
    EXPECT_NE(out.find("OK connected\nINFO connection closed: 2 connections are waiting without a command already\n"),
              std::string::npos)
        << out;
    d.reset();

    // A silent one that speaks takes a user's place when there is one (a
    // and c now)...
    a.send("noop");
    a.send("quit");
    runA.join();
    EXPECT_EQ(a.received(), "OK \nOK \n");
    EXPECT_EQ(Connections::silentCount(), 1);
    // ...and is refused when there is none.
    TestWire e;
    // The places of a and c are both still held, so e is refused during its greeting.
    e.server->run();
    EXPECT_NE(e.received().find("ERR 2 users (the maximum) are already connected\n"), std::string::npos);
    // Speaking means leaving the silent places, and no user's place is free. The "noop" is
    // therefore not run: the refusal is all that follows "OK connected".
    b.send("noop");
    runB.join();
    out = b.received();
    const std::string refused = "OK connected\nERR 2 users (the maximum) are already connected\n";
    ASSERT_GE(out.size(), refused.size());
    EXPECT_EQ(out.substr(out.size() - refused.size()), refused) << out;
    EXPECT_TRUE(b.server->quit);
    // A refused connection must give its silent place back too.
    EXPECT_EQ(Connections::silentCount(), 0);
}

}  // namespace
}  // namespace pyrelle
