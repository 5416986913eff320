// Reading the configuration files: grammar, typed values, errors, the
// special settings and what a later read keeps.
#include "ConfigTestSupport.h"
#include "log/Log.h"

namespace pyrelle {
namespace {

class ConfigReadTest : public ConfigTest {};

// One line of a main file, the item to look at, and the value in effect after the read.
struct GrammarCase {
    const char* line;
    const char* key;
    const char* expected;
};

TEST_F(ConfigReadTest, SeparatorsBlanksAndCaseGiveTheSameValue) {
    // Blanks and "=" signs after the key are skipped together, so "spoolDir==/s p" gives "/s p",
    // while a later "=" as in "?a=b c" is part of the value. Blanks inside a value stay, those at
    // its ends go.
    static const GrammarCase cases[] = {
        {"spoolDir=/s p", "spoolDir", "/s p"},
        {"spoolDir /s p", "spoolDir", "/s p"},
        {"spoolDir = /s p", "spoolDir", "/s p"},
        {"spoolDir==/s p", "spoolDir", "/s p"},
        {"spoolDir\t=\t/s p", "spoolDir", "/s p"},
        {"  \tspoolDir=/s p \t  ", "spoolDir", "/s p"},
        {"SPOOLDIR=/s p", "spoolDir", "/s p"},
        {"logoURL=http://h/?a=b c", "logoURL", "http://h/?a=b c"},
        {"cdrdaoArgs=", "cdrdaoArgs", ""},
        {"#spoolDir=/commented", "spoolDir", "/var/spool/Pyrelle"},
        {"#", "spoolDir", "/var/spool/Pyrelle"},
        {"   ", "spoolDir", "/var/spool/Pyrelle"},
    };
    for (const GrammarCase& c : cases) {
        SCOPED_TRACE(c.line);
        // The commented and blank cases expect the default path, so load() has to begin with a
        // fresh Config; reading again into the same one would keep "/s p" from the case before.
        load(std::string("\n") + c.line + "\n\n");
        EXPECT_EQ(problem(), "");
        EXPECT_EQ(active(c.key), c.expected);
    }
}

TEST_F(ConfigReadTest, ValuesAreParsedByTheItemType) {
    load("simulation=\t TRUE \t\nburnProof=on\ncdrdao=0\nverify=Off\nportNo=-7\n"
         "maxOpenSessions=AUTO\nlogLevel = 2\n");
    EXPECT_EQ(problem(), "");
    EXPECT_TRUE(cfg->getActiveBoolean("simulation"));
    EXPECT_TRUE(cfg->getActiveBoolean("burnProof"));
    EXPECT_FALSE(cfg->getActiveBoolean("cdrdao"));
    EXPECT_FALSE(cfg->getActiveBoolean("verify"));
    EXPECT_EQ(cfg->getActiveInt("portNo"), -7);
    // AUTO, in whatever letter case, is a word this integer item accepts, and it yields 3.
    EXPECT_EQ(cfg->getActiveInt("maxOpenSessions"), 3);
    EXPECT_EQ(cfg->getLogLevel(), 2);
    EXPECT_EQ(log.getLevel(), 2);  // handed to the log after the read
}

TEST_F(ConfigReadTest, PlainFieldSettingsAreStored) {
    // Blanks inside cdrecordArgs and organization survive. maxCopies accepts "+4" although portNo
    // refuses "+5": these plain settings go through a more lenient number parser than the typed
    // items.
    load("cdrecordArgs=-v  driveropts=x\ndefaultFilesDir=/d f\ndefaultSpeed= -3\neMailOnError=a@b\n"
         "homeDir=" + dir + "\nimageOnTheFly=off\nlaser=0\nmaxCopies=+4\nmkisofsArgs=-J\n"
         "organization=The  Org = x\nremoveSessions=on\nstatusPortNo=12412\nwaitForCD=7\n"
         "maxSpeed=99\nmaxVerifySpeed=whatever\nCDwriters=0,3,0\nCDROMs=0,1,0\ncdrecordDevArg=x\n");
    // The unparsable maxVerifySpeed and the lines for CDwriters, CDROMs and cdrecordDevArg pass
    // without a complaint.
    EXPECT_EQ(problem(), "");
    EXPECT_STREQ(cfg->getCdrecordArgs().cstr(), "-v  driveropts=x");
    EXPECT_STREQ(cfg->getDefaultFilesDir().cstr(), "/d f");
    EXPECT_EQ(cfg->getDefaultSpeed(), -3);
    EXPECT_TRUE(cfg->hasEMailOnError());
    EXPECT_STREQ(cfg->getEMailOnError().cstr(), "a@b");
    EXPECT_STREQ(cfg->getHomeDir().cstr(), dir.c_str());
    // homeDir is also put into the environment of the process, where started programs inherit it.
    EXPECT_STREQ(getenv("HOME"), dir.c_str());
    EXPECT_FALSE(cfg->getImageOnTheFly());
    EXPECT_FALSE(cfg->getLaser());
    EXPECT_EQ(cfg->getMaxCopies(), 4);
    EXPECT_STREQ(cfg->getMkisofsArgs().cstr(), "-J");
    EXPECT_STREQ(cfg->getOrganization().cstr(), "The  Org = x");
    EXPECT_TRUE(cfg->getRemoveSessions());
    EXPECT_EQ(cfg->getStatusPortNo(), 12412);
    EXPECT_EQ(cfg->getWaitForCD(), 7);
    EXPECT_EQ(cfg->getMaxSpeed(), 8);  // a maxSpeed line is ignored
}

TEST_F(ConfigReadTest, ErrorsNameFileLineTextAndCause) {
    // Only "#" in the first column makes a comment; after blanks it becomes part of an unknown
    // key. Typed items report "invalid integer" with the text in angle brackets, plain settings
    // such as defaultSpeed report "invalid integer value" without it.
    static const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"  #spoolDir=/x", "\"#spoolDir=/x\": unknown symbol"},
        {"bogus=1", "\"bogus=1\": unknown symbol"},
        {"portNo=+5", "\"portNo=+5\": invalid integer <+5>"},
        {"portNo=1e3", "\"portNo=1e3\": invalid integer <1e3>"},
        {"portNo=12 3", "\"portNo=12 3\": invalid integer <12 3>"},
        {"portNo=", "\"portNo=\": invalid integer <>"},
        {"portNo=99999999999", "\"portNo=99999999999\": invalid integer <99999999999>"},
        {"simulation=yes", "\"simulation=yes\": invalid boolean"},
        {"defaultSpeed=12x", "\"defaultSpeed=12x\": invalid integer value"},
        {"waitForCD=", "\"waitForCD=\": invalid integer value"},
        {"laser=maybe", "\"laser=maybe\": invalid boolean"},
        {"imageFile=/tmp/x.iso", "\"imageFile=/tmp/x.iso\": now internal, remove line"},
        {"maxStoreMBs=5", "\"maxStoreMBs=5\": : use maxMBytesInSpoolDir (see Pyrelle/config.eg)"},
        {"device.X-1.CD-R=fast", "\"device.X-1.CD-R=fast\": invalid integer <fast>"},
        {"=value", "\"=value\": unknown symbol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The comment and the empty line are counted too, which puts the faulty line at number 3.
        load(std::string("# comment\n\n") + c.line + "\n");
        EXPECT_EQ(problem(), "Error in " + mainPath + ": line 3: " + c.message);
        EXPECT_EQ(cfg->getProblemLevel(), 100);
    }
}

TEST_F(ConfigReadTest, OnlyTheFirstErrorIsReportedAndReadingGoesOn) {
    // portNo=x is a second error and stays unreported, while spoolDir behind both is still read.
    load("bogus=1\nportNo=x\nspoolDir=/after\n");
    EXPECT_EQ(problem(), "Error in " + mainPath + ": line 1: \"bogus=1\": unknown symbol");
    EXPECT_EQ(active("spoolDir"), "/after");
}

TEST_F(ConfigReadTest, ReadErrorReplacesAToolWarning) {
    load("");
    // A warning of level 80 with a help page. The read error of level 100 must replace its hint as
    // well, or the old page would be offered for the new message.
    cfg->setProblem(80, "The copy of cdrecord is not up to date", "/config/error/cdrecord.html");
    writeText(mainPath, "bogus=1\n");
    cfg->readFiles();
    EXPECT_EQ(cfg->getProblemLevel(), 100);
    EXPECT_EQ(problem(), "Error in " + mainPath + ": line 1: \"bogus=1\": unknown symbol");
    EXPECT_STREQ(cfg->getProblemHint().cstr(), "");
}

TEST_F(ConfigReadTest, SecondSettingOfAKeyIsAnErrorAndTheFirstValueStays) {
    load("portNo=1\n# x\nPORTNO=2\n");
    // Keys are compared without regard to case, and the message quotes the key as the second line
    // spells it.
    EXPECT_EQ(problem(), "Error in " + mainPath + ": line 3: \"PORTNO=2\": PORTNO already set in line 1");
    EXPECT_EQ(cfg->getActiveInt("portNo"), 1);
}

TEST_F(ConfigReadTest, RootFileSettingAnItemOfTheMainFileIsAnError) {
    load("\nportNo=1\n", "portNo=2\n");
    EXPECT_EQ(problem(), "Error in " + rootPath + ": line 1: \"portNo=2\": portNo already set in line 2");
    EXPECT_EQ(cfg->getActiveInt("portNo"), 1);
}

TEST_F(ConfigReadTest, MissingRootFileIsNoError) {
    load("portNo=5\n");
    // Makes sure that load() with one argument really left no root file; otherwise the test would
    // show nothing.
    EXPECT_FALSE(exists(rootPath));
    EXPECT_EQ(cfg->getProblemLevel(), 0);
    EXPECT_EQ(cfg->getActiveInt("portNo"), 5);
}

TEST_F(ConfigReadTest, MissingMainFileRaisesOnDirectRead) {
    load("");
    // The second argument decides whether a missing file is an error: true raises, as for the main
    // file.
    EXPECT_EQ(thrownMessage([&] { cfg->readFile((dir + "/nothing").c_str(), true); }),
              "Cannot open the config file " + dir + "/nothing");
    cfg->readFile((dir + "/nothing").c_str(), false);  // a missing root file is silent
}

TEST_F(ConfigReadTest, DeviceLinesCreateIntegerItems) {
    const char* key = "device.PLEXTORPX-W4012A-1.CD-R";
    load(std::string(key) + "=12\n");
    int i = cfg->findItem(key);
    ASSERT_GE(i, 0);
    ConfigItem* item = cfg->getItem(i);
    EXPECT_TRUE(item->isInteger());
    // The line that creates the item supplies its default as well as its file value.
    EXPECT_EQ(ConfigItem::intOf(item->defaultValue), 12);
    EXPECT_EQ(ConfigItem::intOf(item->fileValue), 12);
    EXPECT_EQ(cfg->getActiveInt(key), 12);
    EXPECT_EQ(item->line, -1);

    // In one read: the first line creates the item, the second sets it.
    load(std::string(key) + "=12\n" + key + "=16\n");
    EXPECT_EQ(problem(), "");
    EXPECT_EQ(cfg->getActiveInt(key), 16);
    EXPECT_EQ(cfg->getItem(cfg->findItem(key))->line, 2);

    load(std::string(key) + "=12\n" + key + "=16\n" + key + "=20\n");
    EXPECT_EQ(problem(), "Error in " + mainPath + ": line 3: \"" + key + "=20\": " + key + " already set in line 2");

    // The letters "device." must match exactly.
    load("Device.X-1.CD=4\n");
    EXPECT_EQ(problem(), "Error in " + mainPath + ": line 1: \"Device.X-1.CD=4\": unknown symbol");
}

TEST_F(ConfigReadTest, ValuesStayWhenTheirLinesAreRemoved) {
    load("spoolDir=/first\ndevice.A-1.CD=24\nsimulation=on\n");
    // Writing the file and calling readFiles() keeps the same Config, which is the point here:
    // values without a line stay as they were and do not return to their defaults.
    writeText(mainPath, "# nothing left\n");
    cfg->readFiles();
    EXPECT_EQ(problem(), "");
    EXPECT_EQ(active("spoolDir"), "/first");
    EXPECT_TRUE(cfg->getActiveBoolean("simulation"));
    EXPECT_EQ(cfg->getActiveInt("device.A-1.CD"), 24);
}

TEST_F(ConfigReadTest, UserAndGroupTakeEffectOnlyInTheRootFile) {
    // In the main file both keys are accepted without an error but have no effect.
    load("user=alice\ngroup=staff\n");
    EXPECT_EQ(problem(), "");
    EXPECT_STREQ(cfg->getUser().cstr(), "root");  // no cdwriter in the fixture: uid 0's name
    EXPECT_EQ(cfg->getUid(), 0);
    EXPECT_STREQ(cfg->getGroup().cstr(), "root");
    EXPECT_EQ(cfg->getGid(), 0);

    load("", "user = alice\ngroup\tstaff\n");
    EXPECT_EQ(problem(), "");
    EXPECT_STREQ(cfg->getUser().cstr(), "alice");
    // The numbers are looked up in the passwd and group files of the test directory, not in those
    // of the system.
    EXPECT_EQ(cfg->getUid(), 1234);
    EXPECT_STREQ(cfg->getGroup().cstr(), "staff");
    EXPECT_EQ(cfg->getGid(), 50);

    // "ali" is the beginning of the known name "alice", so the lookup must compare whole names.
    load("", "user=ali\n");
    EXPECT_EQ(problem(), "Error in " + rootPath + ": line 1: \"user=ali\": Unknown user: ali");
    load("", "group=nogroup\n");
    EXPECT_EQ(problem(), "Error in " + rootPath + ": line 1: \"group=nogroup\": Unknown group: nogroup");
}

TEST_F(ConfigReadTest, DefaultIdentityComesFromTheUserFiles) {
    // Both files have to be in place before load(), because the default identity is taken from
    // them then.
    writeText(dir + "/passwd", "cdwriter:x:321:654::/:/bin/sh\n");
    writeText(dir + "/group", "cdwriter:x:654:\n");
    load("");
    EXPECT_STREQ(cfg->getUser().cstr(), "cdwriter");
    EXPECT_EQ(cfg->getUid(), 321);
    EXPECT_STREQ(cfg->getGroup().cstr(), "cdwriter");
    EXPECT_EQ(cfg->getGid(), 654);
}

TEST_F(ConfigReadTest, OldLogSwitchesRaiseTheLevelUnlessItIsHigherAlready) {
    // logRequests stands for level 3, logVerbose for 4 and logSubProcess for 5. A switch only
    // raises the level reached at its line, so in the last case the 4 is overwritten by the
    // logLevel=2 that follows.
    static const struct {
        const char* text;
        int level;
    } firstRead[] = {
        {"logLevel=1\nlogVerbose=on\n", 4},
        {"logRequests=on\n", 3},
        {"logSubProcess=true\n", 5},
        {"logVerbose=off\n", 1},
        {"logVerbose=on\nlogLevel=2\n", 2},  // a later logLevel line still counts
    };
    for (const auto& c : firstRead) {
        SCOPED_TRACE(c.text);
        load(c.text);
        EXPECT_EQ(problem(), "");
        EXPECT_EQ(cfg->getLogLevel(), c.level);
    }

    // With level 5 already in effect, logRequests does not lower it to 3.
    load("logLevel=5\n");
    // The file is replaced under the same Config, so level 5 is still in effect when the switch is
    // read. load() would start again from the default.
    writeText(mainPath, "logRequests=on\n");
    cfg->readFiles();
    EXPECT_EQ(cfg->getLogLevel(), 5);
    // With level 2 in effect, logVerbose raises it to 4.
    load("logLevel=2\n");
    writeText(mainPath, "logVerbose=on\n");
    cfg->readFiles();
    EXPECT_EQ(cfg->getLogLevel(), 4);

    load("logVerbose=perhaps\n");
    EXPECT_EQ(problem(), "Error in " + mainPath + ": line 1: \"logVerbose=perhaps\": invalid boolean");
}

TEST_F(ConfigReadTest, ReadingTheMainFileResetsEditorValuesAndMessages) {
    load("portNo=5\n");
    int i = cfg->itemIndex("portNo");
    EXPECT_EQ(ConfigItem::intOf(cfg->getItem(i)->editorValue), 5);  // the value just read
    // Neither the typed 77 nor the message was committed, and reading the main file discards both.
    cfg->setEditorValueFromText(i, "77");
    cfg->getItem(i)->message = "shown";
    cfg->readFiles();
    EXPECT_EQ(ConfigItem::intOf(cfg->getItem(i)->editorValue), 5);
    EXPECT_STREQ(cfg->getItem(i)->message.cstr(), "");
}

TEST_F(ConfigReadTest, OverlongLinesAreReadInPiecesEachCounted) {
    // 1023 characters fill one piece; the rest of that line is a line of its own.
    std::string longValue(1023 - std::string("organization=").size(), 'o');
    load("organization=" + longValue + "spoolDir=/x\nbogus\n");
    EXPECT_STREQ(cfg->getOrganization().cstr(), longValue.c_str());
    EXPECT_EQ(active("spoolDir"), "/x");
    EXPECT_EQ(problem(), "Error in " + mainPath + ": line 3: \"bogus=\": unknown symbol");
}

}  // namespace
}  // namespace pyrelle
