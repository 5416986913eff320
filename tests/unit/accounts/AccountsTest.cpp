/*
 * Tests the account operations against a real file of name:hash:e-mail lines. Each AccountsTest
 * case starts from kFixture or writes its own contents, calls an operation, and compares both the
 * thrown message and the exact bytes left in the file. An empty message stands for success. Cases
 * that depend on file permissions go through inLockedDirectory, which moves the file behind a
 * symbolic link and runs the operation in a child process without root rights. The last two cases
 * cover login, which also replaces password hashes of the old form.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "AccountsTestSupport.h"
#include "accounts/PasswordHash.h"

namespace pyrelle {
namespace {

// One file with the lines the reader has to get right.
const char* const kFixture =
    "alice:aliceHash01:alice@example.org\n"
    "bob:bobHash0001:\n"                 // empty e-mail: never counts
    "carol:carolHash01\n"                // two fields
    ":nonameHash1:nobody@example.org\n"  // empty name
    "dave::dave@example.org\n"           // empty hash
    "\n"
    "#hash:hashHash001:hash@example.org\n"  // no comments: an account named "#hash"
    "erin:erinFirst01:erin1@example.org\n"
    "erin:erinSecond1:erin2@example.org\n"
    "mallory_x:malloryHash:m@example.org\n"
    "xalice:xaliceHash1:xa@example.org\n"
    "Frank:frankHash01:frank@example.org\n"
    "grace:graceHash01:grace@example.org:extra\n"
    "bob:bobHash0002:bob@example.org\n";

class AccountsTest : public ::testing::Test {
protected:
    // The unlink comes first because the path may be a symbolic link left by an earlier case;
    // writing without it would go through the link to its target.
    void SetUp() override {
        unlink(accountsFile().c_str());
        writeText(accountsFile(), kFixture);
    }
    // Unlinking the accounts path removes the link itself, not its target. The directory must be
    // made writable before the file in it can be deleted, and must be empty before rmdir. In cases
    // that never made "locked" these calls simply fail.
    void TearDown() override {
        unlink(accountsFile().c_str());
        std::string locked = configDir() + "locked";
        chmod(locked.c_str(), 0755);
        unlink((locked + "/accounts").c_str());
        rmdir(locked.c_str());
    }

    // getByID as the operations use it, as a pair of strings.
    std::pair<std::string, std::string> lookup(const char* name, int size = 1024) {
        // Both buffers have the size that getByID is told, which counts the terminating NUL.
        std::vector<char> password(size), eMail(size);
        accounts.getByID(name, password.data(), eMail.data(), size);
        return {password.data(), eMail.data()};
    }

    Accounts accounts;
};

// Expected values follow the fixture: a line counts only with name, hash and e-mail all present,
// and the first such line wins. Names match whole and by case, so "lice" and "frank" find nothing.
// A colon in the searched name is turned into an underscore, so "mallory:x" finds mallory_x. An
// unknown name gives two empty strings, not an exception.
TEST_F(AccountsTest, LookupFindsFirstCompleteLineOfExactName) {
    struct Case {
        const char* name;
        const char* hash;
        const char* eMail;
    } cases[] = {
        {"alice", "aliceHash01", "alice@example.org"},
        {"bob", "bobHash0002", "bob@example.org"},  // the line with the empty e-mail is skipped
        {"carol", "", ""},
        {"dave", "", ""},
        {"", "", ""},
        {"#hash", "hashHash001", "hash@example.org"},
        {"erin", "erinFirst01", "erin1@example.org"},
        {"mallory:x", "malloryHash", "m@example.org"},
        {"mallory_x", "malloryHash", "m@example.org"},
        {"lice", "", ""},
        {"frank", "", ""},
        {"Frank", "frankHash01", "frank@example.org"},
        {"grace", "graceHash01", "grace@example.org"},
        {"nobody", "", ""},
    };
    for (const Case& c : cases) {
        auto found = lookup(c.name);
        EXPECT_EQ(found.first, c.hash) << c.name;
        EXPECT_EQ(found.second, c.eMail) << c.name;
    }
}

TEST_F(AccountsTest, LookupCutsToSizeAndRefusesSmallBuffers) {
    writeText(accountsFile(), "longmail:abcdefghijklmnopqrstuvwxyz:a.very.long.address@example.org\n");
    // Size 20 leaves room for 19 characters and the NUL, so the hash stops at 's' and the address
    // after "address". It is also the smallest size accepted, as 19 throws below.
    auto found = lookup("longmail", 20);
    EXPECT_EQ(found.first, "abcdefghijklmnopqrs");
    EXPECT_EQ(found.second, "a.very.long.address");
    EXPECT_EQ(thrownMessage([&] { lookup("longmail", 19); }), "Accounts::getByID: size = 19.");
}

TEST_F(AccountsTest, LongLineCountsOnlyWithItsFirst1023Characters) {
    // The tail of a long line must not pass for a line of its own.
    std::string forged = std::string(1023, 'a') + "victim:forgedHash1:evil@example.org\n";
    // The same with a NUL byte early in the line, which hides its length from strlen.
    std::string hidden = std::string("x\0", 2) + std::string(1021, 'a') + "victim2:forgedHash2:e@example.org\n";
    // "longmail:longHash01:" takes 20 characters, so of the 2000 m's only 1023 - 20 = 1003 are
    // left in the address.
    std::string longMail = "longmail:longHash01:" + std::string(2000, 'm') + "\n";
    writeText(accountsFile(), forged + hidden + longMail + "alice:aliceHash01:alice@example.org\n");
    EXPECT_EQ(lookup("victim").first, "");
    EXPECT_EQ(lookup("victim2").first, "");
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("victim", "forgedHash1"); }), "Unknown user.");
    auto found = lookup("longmail");
    EXPECT_EQ(found.first, "longHash01");
    EXPECT_EQ(found.second, std::string(1023 - 20, 'm'));
    // The line after the three long ones is still found, so the reader picks up again at the true
    // start of the next line.
    EXPECT_EQ(lookup("alice").first, "aliceHash01");
}

// The stored hash must match in full: one character less or more is refused. A name that has only
// incomplete lines is reported as unknown, even when the hash given is the one on its line.
TEST_F(AccountsTest, CheckPassword) {
    struct Case {
        const char* name;
        const char* hash;
        const char* message;
    } cases[] = {
        {"alice", "aliceHash01", ""},
        {"alice", "aliceHash02", "Invalid password."},
        {"alice", "aliceHash0", "Invalid password."},
        {"alice", "aliceHash011", "Invalid password."},
        {"alice", "", "Invalid password."},
        {"erin", "erinFirst01", ""},
        {"erin", "erinSecond1", "Invalid password."},  // the first line counts
        {"mallory:x", "malloryHash", ""},
        {"bob", "bobHash0002", ""},
        {"bob", "bobHash0001", "Invalid password."},
        {"carol", "carolHash01", "Unknown user."},
        {"dave", "", "Unknown user."},
        {"frank", "frankHash01", "Unknown user."},
        {"nobody", "x", "Unknown user."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrownMessage([&] { accounts.checkPassword(c.name, c.hash); }), c.message)
            << c.name << " " << c.hash;
}

TEST_F(AccountsTest, AddAccountAppendsOneLine) {
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("zoe", "zoeHash0001", "zoe@example.org"); }), "");
    EXPECT_EQ(readText(accountsFile()), std::string(kFixture) + "zoe:zoeHash0001:zoe@example.org\n");
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("zoe", "zoeHash0001"); }), "");

    // Colons in any field become underscores.
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("a:b", "h:sh", "m:il"); }), "");
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("a_b", "h_sh"); }), "");
    // The name and hash given to the check are converted like the stored ones, so the form with
    // colons and the form with underscores both match.
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("a:b", "h:sh"); }), "");
    std::string text = readText(accountsFile());
    // The new line "a_b:h_sh:m_il" and its line feed make 14 characters.
    EXPECT_EQ(text.substr(text.size() - 14), "a_b:h_sh:m_il\n");

    // Bytes above 127 (UTF-8 names) are ordinary characters.
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("jos\xc3\xa9", "joseHash001", "j@example.org"); }), "");
    EXPECT_EQ(lookup("jos\xc3\xa9").first, "joseHash001");
}

// The names cover a plain one, a doubled one, one whose first line is incomplete, one that clashes
// only after its colon is converted, and one starting with '#'. A refused add must leave the file
// as it was.
TEST_F(AccountsTest, AddAccountRefusesNameInUse) {
    for (const char* name : {"alice", "erin", "bob", "mallory:x", "#hash"})
        EXPECT_EQ(thrownMessage([&] { accounts.addAccount(name, "newHash0001", "n@example.org"); }),
                  "ID already in use.")
            << name;
    EXPECT_EQ(readText(accountsFile()), kFixture);
}

// Incomplete lines do not reserve a name. They also stay where they are: the new line goes to the
// end, and lookups pass over the old one.
TEST_F(AccountsTest, AddAccountOfNameWithOnlyIncompleteLines) {
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("carol", "carolHash02", "carol@example.org"); }), "");
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("dave", "daveHash001", "dave@example.org"); }), "");
    EXPECT_EQ(readText(accountsFile()), std::string(kFixture) +
                                            "carol:carolHash02:carol@example.org\n"
                                            "dave:daveHash001:dave@example.org\n");
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("carol", "carolHash02"); }), "");
}

TEST_F(AccountsTest, AddAccountDoesNotGlueToALastLineWithoutLineFeed) {
    writeText(accountsFile(), "alice:aliceHash01:alice@example.org");
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("zoe", "zoeHash0001", "zoe@example.org"); }), "");
    // The missing line feed is supplied before the new line; without it the new account would
    // become part of alice's address.
    EXPECT_EQ(readText(accountsFile()),
              "alice:aliceHash01:alice@example.org\nzoe:zoeHash0001:zoe@example.org\n");
    EXPECT_EQ(lookup("alice").second, "alice@example.org");
    EXPECT_EQ(lookup("zoe").first, "zoeHash0001");

    // An empty file gets no leading blank line.
    writeText(accountsFile(), "");
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("zoe", "zoeHash0001", "zoe@example.org"); }), "");
    EXPECT_EQ(readText(accountsFile()), "zoe:zoeHash0001:zoe@example.org\n");
}

// A line feed inside a field would start a line of its own, and so could forge an account. Every
// field of every changing operation is tried, with 0x01 and 0x1f among the bad bytes, and the
// unchanged file shows that the refusal comes before any writing.
TEST_F(AccountsTest, ControlBytesAreNeverWritten) {
    const std::string refused = "Accounts: control character in account data.";
    const char* bad[] = {"ev\nil", "tab\tbed", "cr\r", "\x01", "\x1f"};
    for (const char* b : bad) {
        EXPECT_EQ(thrownMessage([&] { accounts.addAccount(b, "h0000000001", "m@example.org"); }), refused);
        EXPECT_EQ(thrownMessage([&] { accounts.addAccount("zoe", b, "m@example.org"); }), refused);
        EXPECT_EQ(thrownMessage([&] { accounts.addAccount("zoe", "h0000000001", b); }), refused);
        EXPECT_EQ(thrownMessage([&] { accounts.changePassword(b, "h0000000001"); }), refused);
        EXPECT_EQ(thrownMessage([&] { accounts.changePassword("alice", b); }), refused);
        EXPECT_EQ(thrownMessage([&] { accounts.removeAccount(b); }), refused);
    }
    EXPECT_EQ(readText(accountsFile()), kFixture);
}

TEST_F(AccountsTest, MissingFileFailsEveryOperationAndIsNotCreated) {
    unlink(accountsFile().c_str());
    // This message, with its full stop, is the one a lookup throws. Adding and changing a password
    // report it too, while removeAccount has its own text without the stop.
    const std::string lookupFailure = "Cannot open " + accountsFile() + ".";
    EXPECT_EQ(thrownMessage([&] { lookup("alice"); }), lookupFailure);
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("alice", "aliceHash01"); }), lookupFailure);
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("zoe", "zoeHash0001", "z@example.org"); }),
              lookupFailure);
    EXPECT_EQ(thrownMessage([&] { accounts.changePassword("alice", "aliceHash02"); }), lookupFailure);
    EXPECT_EQ(thrownMessage([&] { accounts.removeAccount("alice"); }), "Cannot open " + accountsFile());
    EXPECT_FALSE(exists(accountsFile()));
}

// Duplicate and adjacent lines, a longer name ending in the searched one, a
// last line without line feed.
const char* const kRewriteFixture =
    "xerin:h1:x@example.org\n"
    "erin:h2:a@example.org\n"
    "erin:h3:b@example.org\n"
    "zed:h4:z@example.org\n"
    "erin:h5:c@example.org";

// All three erin lines get the new hash and also the address of the first complete one, so b@ and
// c@ become a@. The name xerin merely ends in erin and stays as it is. The last line gains the
// line feed it lacked.
TEST_F(AccountsTest, ChangePasswordRewritesEveryLineOfTheName) {
    writeText(accountsFile(), kRewriteFixture);
    EXPECT_EQ(thrownMessage([&] { accounts.changePassword("erin", "newHash0001"); }), "");
    EXPECT_EQ(readText(accountsFile()),
              "xerin:h1:x@example.org\n"
              "erin:newHash0001:a@example.org\n"
              "erin:newHash0001:a@example.org\n"
              "zed:h4:z@example.org\n"
              "erin:newHash0001:a@example.org\n");
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("erin", "newHash0001"); }), "");
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("xerin", "h1"); }), "");
}

TEST_F(AccountsTest, ChangePasswordCases) {
    // Unknown name: contents unchanged.
    EXPECT_EQ(thrownMessage([&] { accounts.changePassword("nobody", "newHash0001"); }), "");
    EXPECT_EQ(readText(accountsFile()), kFixture);

    // A name with a colon changes the account with the underscore.
    EXPECT_EQ(thrownMessage([&] { accounts.changePassword("mallory:x", "newHash0002"); }), "");
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("mallory_x", "newHash0002"); }), "");

    // bob's incomplete first line takes the address of the complete one.
    EXPECT_EQ(thrownMessage([&] { accounts.changePassword("bob", "newHash0003"); }), "");
    std::string expected = kFixture;
    // Only the first occurrence is replaced, so each text passed in must be specific enough to hit
    // the intended line. The edits on this copy mirror the two password changes made above.
    auto replace = [&](const std::string& from, const std::string& to) {
        expected.replace(expected.find(from), from.size(), to);
    };
    replace("mallory_x:malloryHash:", "mallory_x:newHash0002:");
    replace("bob:bobHash0001:\n", "bob:newHash0003:bob@example.org\n");
    replace("bob:bobHash0002:", "bob:newHash0003:");
    EXPECT_EQ(readText(accountsFile()), expected);
}

// The three erin lines go, adjacent or not, while xerin stays. Removing an unknown name succeeds
// and changes nothing, and removing the last account leaves an empty file in place, which later
// operations still need.
TEST_F(AccountsTest, RemoveAccountDropsEveryLineOfTheName) {
    writeText(accountsFile(), kRewriteFixture);
    EXPECT_EQ(thrownMessage([&] { accounts.removeAccount("erin"); }), "");
    EXPECT_EQ(readText(accountsFile()), "xerin:h1:x@example.org\nzed:h4:z@example.org\n");
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("erin", "h2"); }), "Unknown user.");

    EXPECT_EQ(thrownMessage([&] { accounts.removeAccount("nobody"); }), "");
    EXPECT_EQ(readText(accountsFile()), "xerin:h1:x@example.org\nzed:h4:z@example.org\n");
    EXPECT_EQ(thrownMessage([&] { accounts.removeAccount("zed"); }), "");
    EXPECT_EQ(thrownMessage([&] { accounts.removeAccount("xerin"); }), "");
    EXPECT_EQ(readText(accountsFile()), "");
}

TEST_F(AccountsTest, RewriteKeepsModeOwnerAndSymbolicLink) {
    ASSERT_EQ(chmod(accountsFile().c_str(), 0640), 0);
    bool root = geteuid() == 0;
    // Only root may give a file to another owner, so ownership is checked only in a run as root.
    if (root) {
        ASSERT_EQ(chown(accountsFile().c_str(), 4321, 4322), 0);
    }
    EXPECT_EQ(thrownMessage([&] { accounts.changePassword("alice", "newHash0001"); }), "");
    EXPECT_EQ(thrownMessage([&] { accounts.removeAccount("erin"); }), "");
    struct stat st;
    ASSERT_EQ(stat(accountsFile().c_str(), &st), 0);
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_EQ(lookup("alice").first, "newHash0001");
    EXPECT_TRUE(leftovers(configDir(), "accounts").empty());

    // A link stays a link; its target gets the new contents.
    std::string dir = configDir() + "locked";
    mkdir(dir.c_str(), 0755);
    std::string target = dir + "/accounts";
    // The file is moved into the directory and a link is put at the configured path, so the next
    // change reaches it through the link.
    ASSERT_EQ(rename(accountsFile().c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), accountsFile().c_str()), 0);
    EXPECT_EQ(thrownMessage([&] { accounts.changePassword("alice", "newHash0002"); }), "");
    struct stat lst;
    // lstat describes the link itself, where stat would follow it and report the target. A rewrite
    // that replaced the link with a plain file would show here.
    ASSERT_EQ(lstat(accountsFile().c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(lookup("alice").first, "newHash0002");
    EXPECT_TRUE(leftovers(dir, "accounts").empty());
}

// Runs f in a child that cannot write the directory "locked" holding the
// accounts file (the configured path links to it), as nobody when the test
// runs as root; returns f's message, or "" when f returned.
std::string inLockedDirectory(int fileMode, const std::function<void()>& f) {
    std::string dir = configDir() + "locked";
    mkdir(dir.c_str(), 0755);
    std::string target = dir + "/accounts";
    // The text is read in full before writeText opens the target. On a second call in one test the
    // configured path already links to that target, and reading it later would find it truncated.
    writeText(target, readText(accountsFile()));
    // symlink fails if the path exists, so the old file or link has to go first.
    unlink(accountsFile().c_str());
    if (symlink(target.c_str(), accountsFile().c_str()) != 0) return "symlink failed";
    bool root = geteuid() == 0;
    // As root, the file is given to the uid the child will take, so that the owner bits of
    // fileMode apply to the child.
    if (root && chown(target.c_str(), 65534, 65534) != 0) return "chown failed";
    chmod(target.c_str(), fileMode);
    // The directory is locked last, because creating the target in it needs write permission.
    chmod(dir.c_str(), 0555);

    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    // A child is used because root rights given up with setuid cannot be regained, and the test
    // process still needs them for later cases.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The group is changed first, since after setuid the process would no longer be allowed
        // to. _exit ends the child without running the exit handlers or flushing the output
        // buffers it inherited from the test program.
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        std::string m = thrownMessage(f);
        ssize_t n = write(fds[1], m.data(), m.size());
        _exit(n == (ssize_t)m.size() ? 0 : 3);
    }
    // The parent must close its copy of the write end, or the read loop would never see the end of
    // the data.
    close(fds[1]);
    std::string m;
    char piece[512];
    ssize_t n;
    while ((n = read(fds[0], piece, sizeof piece)) > 0) m.append(piece, (size_t)n);
    close(fds[0]);
    int status = 0;
    // The pipe is drained before waiting; in the other order a child with a message larger than
    // the pipe could block on its write forever.
    waitpid(pid, &status, 0);
    // Unlocked again so that a further call or TearDown can work in the directory.
    chmod(dir.c_str(), 0755);
    // A failed change of user, a short write or a crash gives this text, so none of them can pass
    // for the empty message of success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return m;
}

// No new file can be created in the locked directory, so the change has to go into the existing
// one, whose mode must stay 0600. Both erin lines carry the first line's address afterwards.
TEST_F(AccountsTest, RewriteInPlaceWhenTheDirectoryIsNotWritable) {
    EXPECT_EQ(inLockedDirectory(0600, [&] { accounts.changePassword("erin", "newHash0001"); }), "");
    std::string text = readText(accountsFile());
    EXPECT_NE(text.find("\nerin:newHash0001:erin1@example.org\nerin:newHash0001:erin1@example.org\n"),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(accountsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Mode 0400 lets the owner read but not write. The three changes fail with their own messages, a
// password check still works, and the contents survive all four calls.
TEST_F(AccountsTest, ReadOnlyFileFailsChangesAndKeepsContents) {
    EXPECT_EQ(inLockedDirectory(0400, [&] { accounts.addAccount("zoe", "zoeHash0001", "z@example.org"); }),
              "Cannot write to the accounts file.");
    EXPECT_EQ(inLockedDirectory(0400, [&] { accounts.changePassword("alice", "newHash0001"); }),
              "Cannot write " + accountsFile());
    EXPECT_EQ(inLockedDirectory(0400, [&] { accounts.removeAccount("alice"); }),
              "Cannot write " + accountsFile());
    EXPECT_EQ(inLockedDirectory(0400, [&] { accounts.checkPassword("alice", "aliceHash01"); }), "");
    EXPECT_EQ(readText(accountsFile()), kFixture);
}

// Mode 0200 allows writing but not reading. Adding fails as well, with the lookup's message,
// because the name has to be looked up before a line is appended.
TEST_F(AccountsTest, UnreadableFileFailsLookups) {
    const std::string failure = "Cannot open " + accountsFile() + ".";
    EXPECT_EQ(inLockedDirectory(0200, [&] { accounts.checkPassword("alice", "aliceHash01"); }), failure);
    EXPECT_EQ(inLockedDirectory(0200, [&] { accounts.addAccount("zoe", "zoeHash0001", "z@example.org"); }),
              failure);
    EXPECT_EQ(inLockedDirectory(0200, [&] { accounts.removeAccount("alice"); }),
              "Cannot open " + accountsFile());
    // Read permission is restored so that the comparison below also works in a run without root.
    chmod((configDir() + "locked/accounts").c_str(), 0600);
    EXPECT_EQ(readText(accountsFile()), kFixture);
}

// A file written before the salted hashes: DES lines of the installation's
// salt, beside an account that has the current form already.
TEST_F(AccountsTest, LoginVerifiesBothFormsAndUpgradesOldOnes) {
    // Both hash functions return a String that the caller deletes; the lines below copy the text
    // before that happens.
    String* des = passwordHash("abcdefghSECRET");
    String* current = newPasswordHash("n3w pass");
    std::string oldLine = std::string("olduser:") + des->cstr() + ":old@example.org\n";
    std::string newLine = std::string("newuser:") + current->cstr() + ":new@example.org\n";
    // This name ends in "olduser" and has the same hash, so an upgrade that matched names loosely
    // would alter this line too.
    std::string other = "xolduser:" + std::string(des->cstr()) + ":x@example.org\n";
    delete des;
    delete current;
    writeText(accountsFile(), oldLine + other + newLine);

    struct Case {
        const char* name;
        const char* typed;
        const char* message;
    } refused[] = {
        {"olduser", "wrong", "Invalid password."},
        {"olduser", "", "Invalid password."},
        {"newuser", "n3w pasS", "Invalid password."},
        {"newuser", "n3w pass ", "Invalid password."},
        {"nobody", "abcdefghSECRET", "Unknown user."},
    };
    for (const Case& c : refused)
        EXPECT_EQ(thrownMessage([&] { accounts.login(c.name, c.typed); }), c.message) << c.name << " " << c.typed;
    EXPECT_EQ(readText(accountsFile()), oldLine + other + newLine);  // nothing rewritten

    // DES keeps only eight characters, so the old form accepts this; the
    // upgrade then stores the password as typed.
    EXPECT_EQ(thrownMessage([&] { accounts.login("olduser", "abcdefghSECRET"); }), "");
    std::string text = readText(accountsFile());
    // Searching backwards from position 0 can match only at the start of the text. The prefix $6$
    // marks a SHA-512 crypt hash.
    ASSERT_EQ(text.rfind("olduser:$6$", 0), 0u) << text;
    // "olduser:" is 8 characters long, so the hash starts at 8 and runs to the next colon.
    std::string upgraded = text.substr(8, text.find(':', 8) - 8);
    EXPECT_EQ(text, "olduser:" + upgraded + ":old@example.org\n" + other + newLine);
    EXPECT_TRUE(passwordMatches("abcdefghSECRET", upgraded.c_str()));
    // This password shares its first eight characters with the right one and differs only after
    // them, so it is refused now that the whole password counts.
    EXPECT_EQ(thrownMessage([&] { accounts.login("olduser", "abcdefghWRONG"); }), "Invalid password.");
    EXPECT_EQ(thrownMessage([&] { accounts.login("olduser", "abcdefghSECRET"); }), "");
    EXPECT_EQ(thrownMessage([&] { accounts.login("newuser", "n3w pass"); }), "");
    EXPECT_EQ(readText(accountsFile()), text);  // current forms are kept as they are
}

// Upgrading the hash is a side effect of login: the password was right, so a read-only file must
// not turn the login into a failure. The old line stays and still verifies.
TEST_F(AccountsTest, LoginSucceedsWhenTheUpgradeCannotBeWritten) {
    String* des = passwordHash("pw");
    std::string line = std::string("alice:") + des->cstr() + ":alice@example.org\n";
    delete des;
    writeText(accountsFile(), line);
    EXPECT_EQ(inLockedDirectory(0400, [&] { accounts.login("alice", "pw"); }), "");
    EXPECT_EQ(readText(accountsFile()), line);
}

}  // namespace
}  // namespace pyrelle
