// The item table and its typed access, tool paths, the problem state,
// reload, and the user and group lookups.
#include <strings.h>

#include "ConfigTestSupport.h"
#include "log/Log.h"

namespace pyrelle {
namespace {

// Exercises a Config built from text that a test writes into its scratch directory. All tests but
// the last call load, which makes and starts a new Config, and then read, change or reload it. An
// item holds an editor value, a file value and an active value; an edit passes from the first to
// the second by a commit, and reading the files sets the active one. Errors are compared as
// exception text through thrownMessage or, after a reload, as the stored problem level and
// message.
class ConfigStateTest : public ConfigTest {
protected:
    NoReloadChecks noChecks;
};

TEST_F(ConfigStateTest, TableHoldsTheBuiltInItemsSortedWithoutRegardToCase) {
    load("");
    ASSERT_EQ(cfg->itemCount(), 65);
    // A strict less-than between neighbours proves the order and also that no two names differ
    // only in case.
    for (int i = 1; i < cfg->itemCount(); i++)
        EXPECT_LT(strcasecmp(cfg->getItem(i - 1)->name.cstr(), cfg->getItem(i)->name.cstr()), 0)
            << cfg->getItem(i)->name.cstr();
    EXPECT_EQ(cfg->findItem("PORTNO"), cfg->findItem("portNo"));
    EXPECT_GE(cfg->findItem("dvd+rw-mediainfoPath"), 0);
    EXPECT_EQ(cfg->findItem("portNumber"), -1);
    // The main file is empty, so this value is derived from the path given to Config: a file in
    // dir gives dir plus /http.
    EXPECT_EQ(active("httpDir"), dir + "/http");

    // addItem returns the position at which the item was sorted in. Later items move up by one, so
    // an index taken before the call may no longer fit its item.
    int i = cfg->addItem(new ConfigItem("device.M-1.CD", (int32_t)16));
    EXPECT_STREQ(cfg->getItem(i)->name.cstr(), "device.M-1.CD");
    EXPECT_GT(strcasecmp("device.M-1.CD", cfg->getItem(i - 1)->name.cstr()), 0);
    EXPECT_LT(strcasecmp("device.M-1.CD", cfg->getItem(i + 1)->name.cstr()), 0);
    // Duplicates are found without regard to case, so PortNo collides with portNo; the message
    // repeats the spelling of the rejected item.
    EXPECT_EQ(thrownMessage([&] { cfg->addItem(new ConfigItem("PortNo", (int32_t)1)); }), "PortNo already exists");
    EXPECT_EQ(thrownMessage([&] { cfg->itemIndex("nosuch"); }), "nosuch does not exist");
}

TEST_F(ConfigStateTest, TypedAccessRefusesOtherTypes) {
    load("");
    static const struct {
        const char* which;
        const char* key;
        const char* message;
    } cases[] = {
        {"value", "portNo", "invalid item in getActiveValue"},
        {"value", "simulation", "invalid item in getActiveValue"},
        {"int", "spoolDir", "invalid item in getActiveInt"},
        {"boolean", "portNo", "invalid item in getActiveBoolean"},
        {"editor", "logDir", "invalid item in getEditorBoolean"},
        {"value", "nosuch", "nosuch does not exist"},
        {"int", "nosuch", "nosuch does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::string m = thrownMessage([&] {
            std::string w = c.which;
            if (w == "value") cfg->getActiveValue(c.key);
            if (w == "int") cfg->getActiveInt(c.key);
            if (w == "boolean") cfg->getActiveBoolean(c.key);
            if (w == "editor") cfg->getEditorBoolean(c.key);
        });
        EXPECT_EQ(m, c.message);
    }
    EXPECT_EQ(cfg->getActiveInt("portno"), 12411);
    EXPECT_TRUE(cfg->getEditorBoolean("anonymoususe"));
}

TEST_F(ConfigStateTest, EditorValuesCommitResetDefaultAndItemLine) {
    load("");
    int sim = cfg->itemIndex("simulation");
    int port = cfg->itemIndex("portNo");
    int pw = cfg->itemIndex("password");
    EXPECT_TRUE(cfg->isDefault(sim));
    cfg->setEditorValueFromText(sim, " on ");
    cfg->setEditorValueFromText(port, "123");
    cfg->setEditorValueFromText(pw, "typed secret");
    EXPECT_TRUE(cfg->getEditorBoolean("simulation"));
    EXPECT_EQ(thrownMessage([&] { cfg->setEditorValueFromText(port, "12a"); }), "invalid integer <12a>");
    EXPECT_EQ(ConfigItem::intOf(cfg->getItem(port)->editorValue), 123);  // a failed parse changes nothing

    // The commits set the file values, which isDefault and itemLine then go by; the active value
    // stays as it was.
    cfg->commitEditorValue(sim);
    cfg->commitEditorValue(port);
    cfg->commitEditorValue(pw);
    EXPECT_FALSE(cfg->isDefault(sim));
    EXPECT_FALSE(cfg->getActiveBoolean("simulation"));  // active only after a read
    EXPECT_EQ(ConfigItem::stringOf(cfg->getItem(pw)->fileValue).length(), 0);  // never committed

    // itemLine builds the line from the file value and hands over a new String, which the caller
    // deletes.
    String* line = cfg->itemLine(sim);
    EXPECT_STREQ(line->cstr(), "simulation=on");
    delete line;
    line = cfg->itemLine(port);
    EXPECT_STREQ(line->cstr(), "portNo=123");
    delete line;
    line = cfg->itemLine(cfg->itemIndex("spoolDir"));
    EXPECT_STREQ(line->cstr(), "spoolDir=/var/spool/Pyrelle");
    delete line;

    cfg->setFileValueFromText(cfg->itemIndex("spoolDir"), "/var/spool/Pyrelle");
    EXPECT_TRUE(cfg->isDefault(cfg->itemIndex("spoolDir")));  // texts by content

    // The 9 is never committed, so the reset brings back the file value, 123, from the commit
    // above.
    cfg->setEditorValueFromText(port, "9");
    cfg->resetEditorValue(port);
    EXPECT_EQ(ConfigItem::intOf(cfg->getItem(port)->editorValue), 123);
}

// A row gives the path expected for one tool in one mode. Simulation may change the directory too:
// growisofs moves from /usr/bin to /home/Pyrelle/bin and gains -dummy, while verify gains -dummy
// in place and mkisofs keeps one path in both modes.
TEST_F(ConfigStateTest, ToolPathsFollowSimulation) {
    static const struct {
        const char* tool;
        bool simulation;
        const char* path;
    } cases[] = {
        {"cdrdao", false, "/home/Pyrelle/bin/cdrdao"},
        {"cdrdao", true, "/home/Pyrelle/bin/cdrdao-dummy"},
        {"cdrecord", false, "/home/Pyrelle/bin/cdrecord"},
        {"cdrecord", true, "/home/Pyrelle/bin/cdrecord-dummy"},
        {"mkisofs", false, "/home/Pyrelle/bin/mkisofs"},
        {"mkisofs", true, "/home/Pyrelle/bin/mkisofs"},
        {"xorrisofs", false, "/usr/bin/xorrisofs"},
        {"xorrisofs", true, "/home/Pyrelle/bin/xorrisofs-dummy"},
        {"growisofs", false, "/usr/bin/growisofs"},
        {"growisofs", true, "/home/Pyrelle/bin/growisofs-dummy"},
        {"dvd+rw-format", false, "/usr/bin/dvd+rw-format"},
        {"dvd+rw-format", true, "/home/Pyrelle/bin/dvd+rw-format-dummy"},
        {"dvd+rw-mediainfo", false, "/usr/bin/dvd+rw-mediainfo"},
        {"dvd+rw-mediainfo", true, "/home/Pyrelle/bin/dvd+rw-mediainfo-dummy"},
        {"verify", false, "/usr/bin/Pyrecheck"},
        {"verify", true, "/usr/bin/Pyrecheck-dummy"},
        {"setScheduler", true, "/usr/bin/setScheduler"},
        {"mpg123", true, "/usr/bin/mpg123"},
        {"ogg123", false, "/usr/bin/ogg123"},
        {"sox", true, "/usr/bin/sox"},
    };
    for (bool simulation : {false, true}) {
        // cdrdaoPath names /usr/bin/cdrdao in both rounds, yet the rows expect
        // /home/Pyrelle/bin/cdrdao, so the configured path must not decide the result for cdrdao.
        load(simulation ? "simulation=on\ncdrdaoPath=/usr/bin/cdrdao\n" : "cdrdaoPath=/usr/bin/cdrdao\n");
        for (const auto& c : cases) {
            if (c.simulation != simulation) continue;
            SCOPED_TRACE(c.tool);
            EXPECT_STREQ(cfg->getToolPath(c.tool).cstr(), c.path);
        }
    }
    // The item name is the tool name plus Path, which is why an unknown tool is reported as a
    // missing item.
    EXPECT_EQ(thrownMessage([&] { cfg->getToolPath("nosuchtool"); }), "nosuchtoolPath does not exist");
}

TEST_F(ConfigStateTest, SetProblemKeepsTheHighestLevel) {
    load("");
    EXPECT_EQ(cfg->getProblemLevel(), 0);
    cfg->setProblem(80, "copy old", "/config/error/cdrecord.html");
    // An equal level does not replace the first problem, so among several at 80 the earliest
    // stays.
    cfg->setProblem(80, "second", "h2");
    cfg->setProblem(50, "lower", "h3");
    EXPECT_EQ(cfg->getProblemLevel(), 80);
    EXPECT_STREQ(cfg->getProblemMessage().cstr(), "copy old");
    EXPECT_STREQ(cfg->getProblemHint().cstr(), "/config/error/cdrecord.html");
    cfg->setProblem(95, "Reload config pending", "Close all connections to Pyrelle!");
    EXPECT_EQ(cfg->getProblemLevel(), 95);
    EXPECT_STREQ(cfg->getProblemMessage().cstr(), "Reload config pending");
    EXPECT_STREQ(cfg->getProblemHint().cstr(), "Close all connections to Pyrelle!");
}

TEST_F(ConfigStateTest, ReloadClearsPendingAndBrokenButKeepsWarnings) {
    // reload checks the identity and the directories even with noChecks, so a setup that passes
    // both is needed to reach an empty problem.
    load(workingSetup());
    ASSERT_EQ(problem(), "");
    cfg->reload(noChecks);
    ASSERT_EQ(problem(), "") << cfg->getProblemHint().cstr();

    cfg->setProblem(95, "Reload config pending", "Close all connections to Pyrelle!");
    cfg->reload(noChecks);
    EXPECT_EQ(cfg->getProblemLevel(), 0);
    EXPECT_EQ(problem(), "");
    EXPECT_STREQ(cfg->getProblemHint().cstr(), "");

    cfg->setProblem(80, "The copy of cdrecord is not up to date", "/config/error/cdrecord.html");
    cfg->reload(noChecks);
    EXPECT_EQ(cfg->getProblemLevel(), 80);
    EXPECT_EQ(problem(), "The copy of cdrecord is not up to date");

    // The 100 overwrites the stored 80, so once the reload clears it nothing remains and the level
    // is 0, not 80.
    cfg->setProblem(100, "broken before", "");
    cfg->reload(noChecks);
    EXPECT_EQ(cfg->getProblemLevel(), 0);
}

TEST_F(ConfigStateTest, ReloadTakesChangedFilesAndResetsTheEditor) {
    std::string base = workingSetup();
    load(base + "portNo=1000\n");
    writeText(mainPath, base + "portNo=2000\n");
    int port = cfg->itemIndex("portNo");
    // The unsaved 3000 and the note must both give way: the reload sets the editor value to the
    // 2000 from the file and empties the message.
    cfg->setEditorValueFromText(port, "3000");
    cfg->getItem(port)->message = "note";
    cfg->reload(noChecks);
    EXPECT_EQ(problem(), "");
    EXPECT_EQ(cfg->getActiveInt("portNo"), 2000);
    EXPECT_EQ(ConfigItem::intOf(cfg->getItem(port)->editorValue), 2000);
    EXPECT_STREQ(cfg->getItem(port)->message.cstr(), "");

    // A broken line is the problem of the reload; a repaired file clears it.
    writeText(mainPath, base + "portNo=x\n");
    cfg->reload(noChecks);
    EXPECT_EQ(cfg->getProblemLevel(), 100);
    EXPECT_EQ(problem().rfind("Error in " + mainPath + ": line 4: \"portNo=x\": invalid integer <x>", 0), 0u);
    writeText(mainPath, base);
    cfg->reload(noChecks);
    EXPECT_EQ(cfg->getProblemLevel(), 0);
}

TEST_F(ConfigStateTest, ReloadChecksTheIdentity) {
    load(workingSetup());
    // Written after load, so that only the reload meets the new identity. The process does not run
    // as this user and group, which is what the check refuses.
    writeText(rootPath, "user=alice\ngroup=staff\n");
    if (uid == 1234 && gid == 50) GTEST_SKIP() << "the test runs as the fixture's alice";
    cfg->reload(noChecks);
    EXPECT_EQ(cfg->getProblemLevel(), 100);
    EXPECT_EQ(problem(), "Cannot set user \"alice\" and group \"staff\"");
    EXPECT_STREQ(cfg->getProblemHint().cstr(), "Restart Pyrelle as root by [/etc/init.d/Pyrelle restart]");
}

TEST_F(ConfigStateTest, ReloadChecksTheDirectories) {
    workingSetup();
    // Each round makes one directory missing and leaves the other two valid, so the message must
    // name that key. A new Config per round keeps the earlier problem out.
    for (const char* key : {"homeDir", "logDir", "spoolDir"}) {
        SCOPED_TRACE(key);
        std::string text;
        for (const char* k : {"homeDir", "logDir", "spoolDir"}) {
            std::string sub = std::string(k) == "homeDir" ? "/home" : std::string(k) == "logDir" ? "/logs" : "/spool";
            // A trailing "/" is not part of the reported path.
            text += std::string(k) + "=" + dir + (std::string(k) == key ? "/missing//" : sub) + "\n";
        }
        load(text);
        cfg->reload(noChecks);
        EXPECT_EQ(problem(), std::string(key) + " " + dir + "/missing does not exist");
        EXPECT_EQ(cfg->getProblemLevel(), 100);
    }
    // homeDir is checked first.
    load("homeDir=" + dir + "/nohome\nlogDir=" + dir + "/nologs\n");
    cfg->reload(noChecks);
    EXPECT_EQ(problem(), "homeDir " + dir + "/nohome does not exist");
}

TEST_F(ConfigStateTest, UserAndGroupLookups) {
    load("");
    EXPECT_EQ(cfg->userId("alice"), 1234);
    EXPECT_EQ(cfg->userId("bob"), 1236);  // empty fields before the id
    // ali is the start of alice and must not match: the whole name field is compared. An empty
    // name matches no entry either.
    EXPECT_EQ(thrownMessage([&] { cfg->userId("ali"); }), "Unknown user: ali");
    EXPECT_EQ(thrownMessage([&] { cfg->userId(""); }), "Unknown user: ");
    EXPECT_STREQ(cfg->userName(1234).cstr(), "alice");
    EXPECT_STREQ(cfg->userName(4242).cstr(), "4242");
    EXPECT_EQ(cfg->groupId("staff"), 50);
    EXPECT_EQ(cfg->groupId("wheel"), 10);
    // alice appears in the group file only as a member of staff, which does not make it a group
    // name.
    EXPECT_EQ(thrownMessage([&] { cfg->groupId("alice"); }), "Unknown group: alice");
    EXPECT_STREQ(cfg->groupName(10).cstr(), "wheel");
    EXPECT_STREQ(cfg->groupName(1).cstr(), "1");

    std::string none = dir + "/none";
    // Files that do not exist act like empty ones. setUserFiles takes plain pointers, so none is a
    // named string that outlives the lookups.
    Config::setUserFiles(none.c_str(), none.c_str());
    EXPECT_EQ(thrownMessage([&] { cfg->userId("root"); }), "Unknown user: root");
    EXPECT_EQ(thrownMessage([&] { cfg->groupId("root"); }), "Unknown group: root");
    EXPECT_STREQ(cfg->userName(0).cstr(), "0");
}

TEST_F(ConfigStateTest, LogFilesAreGivenToTheConfiguredUser) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
    mkdir((dir + "/logs").c_str(), 0700);
    writeText(dir + "/logs/log", "x");
    writeText(dir + "/logs/connects", "y");
    writeText(dir + "/logs/sessions", "z");
    load("logDir=" + dir + "/logs/\n", "user=alice\ngroup=staff\n");
    cfg->chownLogFiles();
    struct stat st;
    for (const char* name : {"log", "connects"}) {
        ASSERT_EQ(stat((dir + "/logs/" + name).c_str(), &st), 0);
        EXPECT_EQ((int)st.st_uid, 1234) << name;
        EXPECT_EQ((int)st.st_gid, 50) << name;
    }
    // sessions lies in the same directory but keeps its owner: the change is limited to certain
    // files.
    ASSERT_EQ(stat((dir + "/logs/sessions").c_str(), &st), 0);
    EXPECT_EQ((int)st.st_uid, 0);
}

TEST_F(ConfigStateTest, LogFindsItsDirectoryThroughTheConfiguration) {
    // This uses the global log and config, not the fixture's cfg. The returned String belongs to
    // the caller, hence the delete at the end.
    String* path = log.filePath();
    ASSERT_NE(path, nullptr);
    String expected(config.getActiveValue("logDir"));
    expected.append("/log");
    EXPECT_STREQ(path->cstr(), expected.cstr());
    delete path;
}

}  // namespace
}  // namespace pyrelle
