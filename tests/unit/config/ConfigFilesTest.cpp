// The files the configuration writes: the generated main file, the sample
// greeting and waitForCD texts, and the administrator password file.
#include "ConfigTestSupport.h"
#include "config/InstallSettings.h"

namespace pyrelle {
namespace {

// These tests decide for themselves what lies on the disk before the Config is made, so most use
// start() where other suites use load().
class ConfigFilesTest : public ConfigTest {
protected:
    // Creates the Config without writing a main file first.
    Config& start() {
        cfg.reset(new Config(mainPath.c_str()));
        // The main file is generated here and not by the constructor, so both calls are needed
        // before a test can look at it.
        cfg->startUp();
        return *cfg;
    }
    // The mask drops the file type and keeps the permission bits. A missing file gives -1, which
    // equals no mode.
    static int mode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    }
};

TEST_F(ConfigFilesTest, MissingMainFileIsGeneratedWithAllSections) {
    start();
    EXPECT_EQ(problem(), "");
    std::string text = readText(mainPath);
    // rfind with position 0 can match only at the start of the text, so this is a test for the
    // file's beginning.
    EXPECT_EQ(text.rfind("# Configuration of Pyrelle\n# See config.html for details\n\n\n# 1. Features\n\n", 0), 0u);
    // Each search begins just behind the start of the previous hit, so the headings must occur in
    // this order and not merely somewhere in the file.
    size_t at = 0;
    for (const char* section : {"\n# 1. Features\n\n", "\n# 2. Server\n\n", "\n# 3. Directories\n\n", "\n# 4. Cache\n\n",
                                "\n# 5. CD-ROM(s) and CD-writer(s)\n\n", "\n# 6. Programs\n\n", "\n# 7. Options\n\n"}) {
        size_t next = text.find(section, at);
        ASSERT_NE(next, std::string::npos) << section;
        at = next + 1;
    }
    // The line feeds on both sides pin whole lines: "\nmaxSpeed=8\n" would not match maxSpeed=80.
    // The entry for eMailOnError has none at its end, which leaves the sample address open.
    for (const char* line : {"\naudioCDSupport=on\n", "\nburnProof=off\n", "\nimageOnTheFly=on\n", "\nportNo=12411\n",
                             "\nstatusPortNo=0\n", "\nmaxOpenConnections=10\n", "\nhomeDir=/home/Pyrelle\n",
                             "\nspoolDir=/var/spool/Pyrelle\n", "\nmaxOpenSessions=3\n", "\nCDwriters=auto\n",
                             "\ndefaultSpeed=4\n", "\nmaxSpeed=8\n", "\ncdrdaoPath=/home/Pyrelle/bin/cdrdao\n",
                             "\ncdrecordPath=/home/Pyrelle/bin/cdrecord\n", "\ngrowisofsPath=/usr/bin/growisofs\n",
                             "\nmkisofsPath=/usr/bin/mkisofs\n", "\nsoxPath=/usr/bin/sox\n", "\ncdrecordArgs=\n",
                             "\n#debug=Process,Server::noDisc()\n", "\n#defaultFilesDir=/etc/Pyrelle/default_files\n",
                             "\n#eMailOnError=", "\nlogLevel=1\n", "\norganization=unknown\n", "\nwaitForCD=10\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The identity belongs to the root file and is not offered here.
    EXPECT_EQ(text.find("\nuser="), std::string::npos);
    EXPECT_EQ(text.find("\ngroup="), std::string::npos);
    EXPECT_EQ(mode(mainPath), 0644);

    // What the server writes it reads back without complaint.
    cfg->readFiles();
    EXPECT_EQ(problem(), "");
}

TEST_F(ConfigFilesTest, EmptyMainFileIsGenerated) {
    // A main file of length zero is treated like a missing one, and the server writes the full
    // text into it.
    writeText(mainPath, "");
    start();
    std::string text = readText(mainPath);
    EXPECT_EQ(text.rfind("# Configuration of Pyrelle\n", 0), 0u);
    EXPECT_NE(text.find("\n# 7. Options\n\n"), std::string::npos);
    EXPECT_EQ(problem(), "");
}

TEST_F(ConfigFilesTest, BodyFollowsTheSettingsInEffect) {
    // The first read puts these values in effect. They outlast the emptying of the file, because a
    // later read keeps values whose lines are gone, and so the generator finds them.
    load("DVDSupport=off\nsimulation=on\neMailOnError=ops@example.org\norganization=Lab 4\n");
    writeText(mainPath, "");
    cfg->readFiles();  // generates again, from the values now in effect
    std::string text = readText(mainPath);
    // simulation=on selects the dummy program here.
    EXPECT_NE(text.find("\ncdrdaoPath=/home/Pyrelle/bin/cdrdao-dummy\n"), std::string::npos);
    EXPECT_NE(text.find("\nsimulation=on\n"), std::string::npos);
    // DVDSupport=off leaves out the lines of the DVD programs.
    EXPECT_EQ(text.find("growisofsPath"), std::string::npos);
    EXPECT_EQ(text.find("dvd+rw-"), std::string::npos);
    EXPECT_NE(text.find("\neMailOnError=ops@example.org\n"), std::string::npos);
    // The commented sample line gives way to the real setting, so the key must not occur in both
    // forms.
    EXPECT_EQ(text.find("#eMailOnError"), std::string::npos);
    EXPECT_NE(text.find("\norganization=Lab 4\n"), std::string::npos);
}

TEST_F(ConfigFilesTest, MainFileThatCannotBeCreatedIsTheProblem) {
    // A missing parent directory makes the creation fail even for root, whom permission bits would
    // not stop.
    mainPath = dir + "/absent/config";
    start();
    EXPECT_EQ(problem(), "Cannot create configFile " + mainPath);
    EXPECT_EQ(cfg->getProblemLevel(), 100);
    // Both sample files lie beside the main file, so they fail for the same reason, but here as
    // exceptions and not as the recorded problem.
    EXPECT_EQ(thrownMessage([&] { cfg->createGreetingFile(); }), "Cannot create " + dir + "/absent/greeting");
    EXPECT_EQ(thrownMessage([&] { cfg->createWaitForCDFile(); }), "Cannot create " + dir + "/absent/waitForCD");
}

TEST_F(ConfigFilesTest, GreetingAndWaitForCDSamplesAreWrittenWhenMissingOrEmpty) {
    // One file is empty and the other is missing, so a single start covers both reasons for
    // writing a sample.
    writeText(dir + "/waitForCD", "");
    start();
    EXPECT_EQ(readText(dir + "/greeting"),
              "Welcome to Pyrelle.\n\nThis is the contents of " + dir + "/greeting.\n");
    EXPECT_EQ(readText(dir + "/waitForCD"),
              "The writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
              "Please insert a $medium and wait until it is ejected!\n");

    // Existing texts are the administrator's and stay.
    writeText(dir + "/greeting", "Hello\n");
    cfg->readFiles();
    EXPECT_EQ(readText(dir + "/greeting"), "Hello\n");
    EXPECT_STREQ(cfg->getGreetingPath().cstr(), (dir + "/greeting").c_str());
    EXPECT_STREQ(cfg->getWaitForCDPath().cstr(), (dir + "/waitForCD").c_str());
    EXPECT_STREQ(cfg->getAccountsPath().cstr(), (dir + "/accounts").c_str());
    // The directory keeps its trailing slash, so a file name can be appended directly.
    EXPECT_STREQ(cfg->getConfigDir().cstr(), (dir + "/").c_str());
    EXPECT_STREQ(cfg->getRootConfigPath().cstr(), rootPath.c_str());
}

TEST_F(ConfigFilesTest, DefaultPasswordIsReplacedByRandomCapitalsAtConstruction) {
    std::string passwordPath = dir + "/password";
    std::string seen[2];
    // The first round starts without a password file, the second with the default password stored
    // in one. Both must end with a random password.
    for (std::string& password : seen) {
        // Also removes the password that the first round left behind.
        unlink(passwordPath.c_str());
        // The loop variable is a reference into seen, so its address tells which round this is.
        if (&password == &seen[1]) writeText(passwordPath, installDefaultPassword);  // the default as a file
        start();
        password = readText(passwordPath);
        ASSERT_EQ(password.size(), 8u) << password;
        for (char c : password) EXPECT_TRUE(c >= 'A' && c <= 'Z') << password;
        EXPECT_STREQ(cfg->readPassword().cstr(), password.c_str());
        EXPECT_EQ(mode(passwordPath), 0600);
        cfg.reset();
    }
    EXPECT_NE(seen[0], seen[1]);  // 26^8 possibilities: equal only by a fault
}

TEST_F(ConfigFilesTest, PasswordFileIsReadToTheFirstControlCharacter) {
    writeText(dir + "/password", "my secret\nsecond line");
    start();
    EXPECT_STREQ(cfg->readPassword().cstr(), "my secret");  // kept: not the default
    EXPECT_EQ(readText(dir + "/password"), "my secret\nsecond line");

    // The hex escape ends before "w", which is no hex digit. The byte 0xe9 is above 127 and must
    // not be taken for a control character when it is read back.
    cfg->writePassword("n\xe9w pass");
    EXPECT_EQ(readText(dir + "/password"), "n\xe9w pass");  // no line end
    EXPECT_EQ(mode(dir + "/password"), 0600);
    EXPECT_STREQ(cfg->readPassword().cstr(), "n\xe9w pass");

    unlink((dir + "/password").c_str());
    // Reading without a file falls back to the default password. The random replacement belongs to
    // construction and does not happen here.
    EXPECT_STREQ(cfg->readPassword().cstr(), installDefaultPassword);

    mkdir((dir + "/password").c_str(), 0700);  // cannot be replaced by a file
    EXPECT_EQ(thrownMessage([&] { cfg->writePassword("x"); }), "Cannot write password to " + dir + "/password");
}

TEST_F(ConfigFilesTest, SaveReplacesOwnLinesKeepsTheRestAndDropsZeroSpeeds) {
    load("# Pyrelle test configuration\n"
         "# spoolDir is where sessions go\n"
         "spoolDir=/old/spool\n"
         "CDRDAO = off\n"
         "cdrdaoPath=/usr/bin/cdrdao\n"
         "#logoURL=http://example/logo.png\n"
         "device.A-1.CD-R=8\n"
         "device.A-1.CD=16\n"
         "device.A-1.DVD=4\n"
         "user=cdwriter\n"
         "portNo=12411");  // no final line feed
    ASSERT_EQ(problem(), "");
    // A mode other than the 0644 of a generated file, so that the check after saving shows that
    // the file's own mode is kept.
    chmod(mainPath.c_str(), 0640);
    static const struct {
        const char* key;
        const char* value;
    } edits[] = {
        {"spoolDir", "/new/spool"},       // replaced, comments stay
        {"cdrdao", "on"},                 // other letter case in the file, prefix of cdrdaoPath
        {"logoURL", "http://x/l.png"},    // over its commented line
        {"showUsers", "off"},             // not in the file: appended
        {"device.A-1.CD-R", "0"},         // zero speed for writing: dropped
        {"device.A-1.CD", "0"},           // zero speed for reading: kept
        {"gracetime", "2"},               // never saved
        {"password", "typed secret"},     // never saved
    };
    // A value takes the editor's path: the text is parsed into the editor value, committed to the
    // file value below, and only then written by saveConfigFile().
    for (const auto& e : edits) {
        int i = cfg->itemIndex(e.key);
        cfg->setEditorValueFromText(i, e.value);
    }
    // gracetime gets its file value directly as well, so its absence from the saved text does not
    // depend on what the commit does with it.
    cfg->setFileValueFromText(cfg->itemIndex("gracetime"), "2");
    // Commits the items without an edit too, and these must leave their lines alone, as
    // device.A-1.DVD=4 shows.
    for (int i = 0; i < cfg->itemCount(); i++) cfg->commitEditorValue(i);
    cfg->saveConfigFile();
    // Replaced lines take the item's own spelling, so "CDRDAO = off" becomes "cdrdao=on".
    // device.A-1.CD loses its old line and comes back behind portNo, ahead of showUsers, and
    // portNo gains the line feed it lacked.
    EXPECT_EQ(readText(mainPath),
              "# Pyrelle test configuration\n"
              "# spoolDir is where sessions go\n"
              "spoolDir=/new/spool\n"
              "cdrdao=on\n"
              "cdrdaoPath=/usr/bin/cdrdao\n"
              "logoURL=http://x/l.png\n"
              "device.A-1.DVD=4\n"  // unchanged: stays where it was
              "user=cdwriter\n"
              "portNo=12411\n"
              "device.A-1.CD=0\n"
              "showUsers=off\n");
    EXPECT_EQ(mode(mainPath), 0640);

    // The saved file reads back to the saved values.
    cfg->readFiles();
    EXPECT_EQ(problem(), "");
    EXPECT_EQ(active("spoolDir"), "/new/spool");
    EXPECT_FALSE(cfg->getActiveBoolean("showUsers"));

    unlink(mainPath.c_str());
    // Saving merges into the lines already in the file, so a file that has vanished is an error
    // and is not generated anew.
    EXPECT_EQ(thrownMessage([&] { cfg->saveConfigFile(); }), "Cannot open " + mainPath);
}

TEST_F(ConfigFilesTest, ConfigurationDirectoryOfARelativePath) {
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end. The checks in between are EXPECTs, which do not leave the test before that.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    cfg.reset(new Config("relative-config"));
    EXPECT_FALSE(exists(dir + "/relative-config"));  // construction writes nothing
    cfg->startUp();
    // A path without a slash gives an empty directory, and names joined to it stay relative to the
    // working directory.
    EXPECT_STREQ(cfg->getConfigDir().cstr(), "");
    EXPECT_STREQ(cfg->getAccountsPath().cstr(), "accounts");
    EXPECT_STREQ(cfg->getActiveValue("httpDir").cstr(), "http");
    EXPECT_TRUE(exists(dir + "/relative-config"));
    EXPECT_TRUE(exists(dir + "/greeting"));
    // The Config holds relative paths, so it is destroyed while they still resolve inside the test
    // directory.
    cfg.reset();
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace pyrelle
