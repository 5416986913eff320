// The tool and environment checks: the version checks against the real
// installed programs, fakes only for what no real tool prints (an old
// growisofs, an ogg123 release candidate, a patched cdrecord), the copy,
// root and permission checks on files made here, and whole reloads.
#include <grp.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "ConfigTestSupport.h"
#include "FakeTools.h"
#include "devices/DeviceDiscovery.h"
#include "devices/DeviceTable.h"
#include "devices/ToolChecks.h"
#include "devices/ToolQuery.h"

namespace pyrelle {
namespace {

// The program found along PATH, "" when there is none.
std::string which(const char* name) {
    // Without PATH in the environment the two usual program directories are searched. The
    // directories are tried in order, so the first hit wins, just as a shell would choose it.
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        std::string p = d + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// The first line of a program's output (both streams), run here without the code under test.
std::string firstLine(const std::string& command) {
    // The command goes through a shell, which lets the caller add arguments and merges standard
    // error into the output. Versions printed on either stream are therefore found.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char line[4096] = "";
    if (p) {
        // At end of file fgets leaves the buffer alone, so a silent program gives an empty string.
        // Only one line is read and the exit status is not looked at.
        if (!fgets(line, sizeof line, p)) line[0] = '\0';
        pclose(p);
    }
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string firstWords(const std::string& line, int n) {
    std::istringstream in(line);
    std::string w, out;
    for (int i = 0; i < n && in >> w; i++) out += (i ? " " : "") + w;
    return out;
}

// Copies of an exception's two texts, which stay valid after the exception object is gone.
struct Thrown {
    std::string message;
    std::string hint;
};

// Runs f and turns its failure into a value that can be compared. Exceptions are thrown as
// pointers here, so the catcher owns the object and deletes it once both texts are copied.
// Exceptions of other types pass through and fail the test.
template <typename F>
Thrown thrown(F f) {
    try {
        f();
    } catch (Exception* e) {
        Thrown t{e->message.cstr(), e->hint.cstr()};
        delete e;
        return t;
    }
    // A marker instead of an empty string, so that a check that passes cannot be confused with one
    // that throws an empty message.
    return {"<nothing thrown>", ""};
}

// A server not running as root needs its root tools set-user-id root, which
// only root can make; as root the server's own identity passes those checks.
const char* const ROOT_ONLY = "a whole reload needs root (set-user-id root tools or the root identity)";

class ChecksTest : public ConfigTest {
protected:
    // Set in the constructor, which runs before the fixture's SetUp and before the first load() of
    // a test.
    ChecksTest() { ownTools = true; }

    // Uses the same "t-" directories as passingToolLines. After simulatedTools(), fake("sox")
    // therefore addresses the very fake the configuration points at, and a new answer replaces the
    // old one.
    FakeTool fake(const std::string& name) { return FakeTool(dir + "/t-" + name, name); }
    // Each call makes a new object over the same configuration and device table. What one check
    // leaves for a later one, such as ogg123Version for checkOgg123Release, must therefore travel
    // through cfg.
    ToolChecks checks() { return ToolChecks(*cfg, table); }
    void reload() {
        ToolChecks c(*cfg, table);
        cfg->reload(c);
    }

    // ADD_FAILURE does not end the test: a missing program is reported by name, "" is returned and
    // the caller runs on, so one run names each program that is missing.
    std::string real(const char* name) {
        std::string p = which(name);
        if (p.empty()) ADD_FAILURE() << name << " is not installed (scripts/install-deps.sh installs it)";
        return p;
    }

    // Gives the value as held for the configuration file, not the active one that getActiveInt
    // reads. valueText hands over a String that the caller must delete, hence the copy.
    std::string itemFile(const char* key) {
        const ConfigItem* item = cfg->getItem(cfg->itemIndex(key));
        String* text = item->valueText(item->fileValue);
        std::string s = text->cstr();
        delete text;
        return s;
    }

    // Fakes for every tool a reload in simulation runs, and the lines that
    // point the configuration at them; with them the checks pass. changes
    // replace or add lines.
    std::string simulatedTools(const std::map<std::string, std::string>& changes = {}) {
        // Keyed by item name, so a changed line replaces the default instead of standing beside
        // it. The text returned is sorted by key and no longer in the order of passingToolLines.
        std::map<std::string, std::string> lines;
        std::istringstream in(passingToolLines(dir));
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first '=' only; a value may contain further ones.
            size_t eq = line.find('=');
            lines[line.substr(0, eq)] = line.substr(eq + 1);
        }
        for (const auto& kv : changes) lines[kv.first] = kv.second;
        std::string text;
        for (const auto& kv : lines) text += kv.first + "=" + kv.second + "\n";
        // checkPermissions refuses a missing accounts file, so an empty one that only its owner
        // can read and write is made here. A test that wants it missing must delete it after this
        // call.
        writeText(dir + "/accounts", "");
        chmod((dir + "/accounts").c_str(), 0600);
        return text;
    }

    // Filled by DeviceDiscovery or by a reload, and read by the checks. It lives as long as the
    // fixture, so the separate ToolChecks objects of a test see the same devices.
    DeviceTable table;
};

// ---- version checks

TEST_F(ChecksTest, VersionsOfTheRealTools) {
    // The expected texts below are taken from the same programs by firstLine, not written down, so
    // the test holds for whatever releases are installed.
    std::string cdrecord = real("cdrecord"), mkisofs = real("mkisofs"), growisofs = real("growisofs");
    std::string ogg123 = real("ogg123"), mpg123 = real("mpg123"), sox = real("sox");
    load("cdrecordInternalPath=" + cdrecord + "\nmkisofsPath=" + mkisofs + "\ngrowisofsPath=" + growisofs +
         "\nogg123Path=" + ogg123 + "\nmpg123Path=" + mpg123 + "\nsoxPath=" + sox + "\ngracetime=5\n");
    // Stops here if the configuration itself was refused; the checks below would then fail for
    // reasons that have nothing to do with the tools.
    ASSERT_EQ(cfg->getProblemLevel(), 0) << problem();

    checks().checkCdrecordVersion();  // also reads the whole program for the resmgr patch
    EXPECT_EQ(cfg->cdrecordVersion.cstr(), firstWords(firstLine(cdrecord + " -version"), 2));
    checks().checkMkisofsVersion();
    EXPECT_EQ(cfg->mkisofsVersion.cstr(), firstWords(firstLine(mkisofs + " -version"), 2));

    checks().checkGrowisofsVersion();
    std::string g = firstLine(growisofs + " -version");
    // The number stands between "version " (8 characters) and the next comma: "version 7.1, ..."
    // is first cut to "7.1, ..." and then to "7.1". Without a comma the rest of the line is kept.
    size_t at = g.find("version ");
    ASSERT_NE(at, std::string::npos) << g;
    std::string expected = g.substr(at + 8);
    expected = expected.substr(0, expected.find(','));
    EXPECT_EQ(cfg->growisofsVersion.cstr(), expected);

    checks().checkOgg123Version();
    // Must follow checkOgg123Version, because it judges the version text which that check stored
    // in cfg.
    checks().checkOgg123Release();
    std::string o = firstLine(ogg123 + " --version");
    // For ogg123 the stored version is everything after the first blank: "ogg123 from vorbis-tools
    // 1.4.2" gives "from vorbis-tools 1.4.2".
    EXPECT_EQ(cfg->ogg123Version.cstr(), o.substr(o.find(' ') + 1));
    // Current mpg123 and sox print no line of the old version forms; the
    // checks must still pass.
    checks().checkMpg123Version();
    checks().checkSoxVersion();

    // The real cdrecord offers a grace time option.
    checks().checkGracetime();
    // The configuration said 5, so a 2 here proves that the check replaced the file's value and
    // did not merely find it there already.
    EXPECT_EQ(itemFile("gracetime"), "2");
}

// The boundary lies between 5.9 and 5.10, so the two parts of a version must be compared as
// separate whole numbers. Read as decimal fractions, 5.10 would be smaller than 5.9 and both rows
// would turn round. A version without a second part, such as "version 6", counts as unexpected
// output.
TEST_F(ChecksTest, GrowisofsReleases) {
    static const struct {
        const char* firstLine;
        const char* version;  // or the message
        bool passes;
    } cases[] = {
        {"* growisofs by <appro@fy.chalmers.se>, version 5.10,", "5.10", true},
        {"* growisofs by <appro@fy.chalmers.se>, version 5.21,", "5.21", true},
        {"growisofs 6.0, front-ending to mkisofs", "6.0", true},
        {"* growisofs by <appro@fy.chalmers.se>, version 7.1,", "7.1", true},
        {"* growisofs by <appro@fy.chalmers.se>, version 5.9,", "growisofs 5.9 is to old", false},
        {"growisofs 4.2", "growisofs 4.2 is to old", false},
        {"* growisofs by <appro@fy.chalmers.se>, version 6", "Unexpected output of \"growisofs -version\"", false},
        {"growisofs: unknown option", "Unexpected output of \"growisofs -version\"", false},
    };
    FakeTool growisofs = fake("growisofs");
    load("growisofsPath=" + growisofs.path + "\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        // A second line follows each first one, so the version must be found in output of several
        // lines.
        growisofs.answer("-version", std::string(c.firstLine) + "\n  front-ending to genisoimage\n");
        // Cleared before each row, so that a version left over from the row before cannot satisfy
        // the comparison.
        cfg->growisofsVersion = "";
        Thrown t = thrown([&] { checks().checkGrowisofsVersion(); });
        if (c.passes) {
            EXPECT_EQ(t.message, "<nothing thrown>");
            EXPECT_STREQ(cfg->growisofsVersion.cstr(), c.version);
        } else {
            EXPECT_EQ(t.message, c.version);
            EXPECT_EQ(t.hint, "/config/error/dvd+rw-tools.html");
        }
    }
    // A tool that prints nothing counts as one that cannot be run, even though its exit status is
    // 0. This message carries the configured path; the version messages above do not.
    growisofs.answer("-version", "");
    Thrown t = thrown([&] { checks().checkGrowisofsVersion(); });
    EXPECT_EQ(t.message, "Cannot run growisofs (" + growisofs.path + ")");
    EXPECT_EQ(t.hint, "/config/error/dvd+rw-tools.html");
}

// The cases tell apart no output, output without a usable version, and a failing exit status. The
// status counts even when the first line holds a good version, as in the last cdrecord case and
// the second mkisofs case.
TEST_F(ChecksTest, CdrecordAndMkisofsVersionFailures) {
    FakeTool cdrecord = fake("cdrecord");
    FakeTool mkisofs = fake("mkisofs");
    load("cdrecordInternalPath=" + cdrecord.path + "\nmkisofsPath=" + mkisofs.path + "\n");
    static const struct {
        const char* output;
        int status;
        const char* message;
    } cdrecordCases[] = {
        {"", 0, "Cannot run cdrecord"},
        {"Cdrecord\n", 0, "Cannot get version of cdrecord"},
        {"Cdrecord-Clone 2.01\nsomething broke\n", 1, "Error running \"cdrecord -version\""},
    };
    for (const auto& c : cdrecordCases) {
        cdrecord.answer("-version", c.output, c.status);
        EXPECT_EQ(thrown([&] { checks().checkCdrecordVersion(); }).message, c.message);
    }
    static const struct {
        const char* output;
        int status;
        const char* message;
        // Empty where the check throws; the loop then compares the message only.
        const char* version;
    } mkisofsCases[] = {
        {"", 0, "Cannot run mkisofs", ""},
        {"mkisofs 2.01a34\n", 2, "Error running mkisofs -version", ""},
        {"Warning: cannot open .mkisofsrc\n", 0, "Cannot get the version of mkisofs", ""},
        {"mkisofs: Warning: ignoring .mkisofsrc\nmkisofs 2.01a34 (i686-pc-linux-gnu)\nmore\n", 0, "<nothing thrown>",
         "mkisofs 2.01a34"},
    };
    // The last row shows that the version line is searched for and need not come first. The
    // warning before it also begins with "mkisofs", but a colon follows, and it must not be taken
    // for the version.
    for (const auto& c : mkisofsCases) {
        SCOPED_TRACE(c.output);
        mkisofs.answer("-version", c.output, c.status);
        EXPECT_EQ(thrown([&] { checks().checkMkisofsVersion(); }).message, c.message);
        if (*c.version) {
            EXPECT_STREQ(cfg->mkisofsVersion.cstr(), c.version);
        }
    }
}

TEST_F(ChecksTest, ResmgrPatchIsRefusedWhereverTheTextStands) {
    FakeTool cdrecord = fake("cdrecord");
    cdrecord.answer("-version", "Cdrecord-Clone 2.01\n");
    load("cdrecordInternalPath=" + cdrecord.path + "\n");
    // The script itself now carries the word, as a patched binary would.
    writeText(cdrecord.path, readText(cdrecord.path) + "# built with resmgr support\n");
    // The version answer is good, so this failure can only come from the search through the
    // program file. The added line is a shell comment, which leaves the script's answers as they
    // were.
    Thrown t = thrown([&] { checks().checkCdrecordVersion(); });
    EXPECT_EQ(t.message, "cdrecord with resmgr patch");
    EXPECT_EQ(t.hint, "/config/error/resmgrPatch.html");

    // Far beyond the first read buffer, and across its growth.
    std::string big(700 * 1024, 'x');
    // The word is split across the 700 KiB mark: "res" fills the last three bytes of big, and
    // "mgr" is added behind it. A search that looks at each read by itself could miss such a word.
    // With big alone the word is incomplete and must not be found.
    big.replace(big.size() - 3, 3, "res");
    writeText(cdrecord.path, big + "mgr");
    // Called directly, since the file is now plain filler that could not answer "-version". The
    // search only reads it.
    EXPECT_EQ(thrown([&] { checks().checkForResMgrPatch("cdrecord"); }).message, "cdrecord with resmgr patch");
    writeText(cdrecord.path, big);
    EXPECT_EQ(thrown([&] { checks().checkForResMgrPatch("cdrecord"); }).message, "<nothing thrown>");

    // A program that cannot be read is an error of its own; it does not count as one without the
    // patch.
    unlink(cdrecord.path.c_str());
    t = thrown([&] { checks().checkForResMgrPatch("cdrecord"); });
    EXPECT_EQ(t.message, "Cannot read the copy of cdrecord (" + cdrecord.path + ")");
    EXPECT_EQ(t.hint, "/config/error/cdrecord.html");
}

// Covers the stored version texts, the refusal of a release candidate, and the message for a
// silent tool. The answers can change without a new load(), because the configuration holds only
// the paths.
TEST_F(ChecksTest, AudioToolVersionsAndOgg123Releases) {
    FakeTool mpg123 = fake("mpg123"), ogg123 = fake("ogg123"), sox = fake("sox");
    load("mpg123Path=" + mpg123.path + "\nogg123Path=" + ogg123.path + "\nsoxPath=" + sox.path + "\n");
    // The last line of the version's form wins.
    mpg123.answer("--longhelp", "High Performance MPEG 1.0/2.0/2.5 Audio Player\nVersion 0.59q\nVersion 0.59r (1999/Jun/15)\n");
    sox.answer("-h", "sox: Version 12.17.9\n\nUsage summary: [gopts] ...\n");
    ogg123.answer("--version", "ogg123 from vorbis-tools 1.0rc3\n");
    checks().checkMpg123Version();
    checks().checkSoxVersion();
    checks().checkOgg123Version();
    EXPECT_STREQ(cfg->mpg123Version.cstr(), "0.59r");
    EXPECT_STREQ(cfg->soxVersion.cstr(), "12.17.9");
    EXPECT_STREQ(cfg->ogg123Version.cstr(), "from vorbis-tools 1.0rc3");
    // Judges the text stored by checkOgg123Version above and puts it into the message, so the
    // whole "from vorbis-tools 1.0rc3" appears there.
    Thrown t = thrown([&] { checks().checkOgg123Release(); });
    EXPECT_EQ(t.message, "ogg123 from vorbis-tools 1.0rc3 does not work with Pyrelle. Get 1.0!");
    EXPECT_EQ(t.hint, "/config/error/ogg123.html");
    ogg123.answer("--version", "ogg123 from vorbis-tools 1.0\n");
    // Needed again after the new answer: without it checkOgg123Release would still see "1.0rc3" in
    // cfg.
    checks().checkOgg123Version();
    EXPECT_EQ(thrown([&] { checks().checkOgg123Release(); }).message, "<nothing thrown>");

    for (FakeTool* tool : {&mpg123, &ogg123, &sox}) {
        // The last part of the path is the tool's name: ".../t-sox/sox" gives "sox". It selects
        // the check to run and appears in both expected texts.
        std::string name = tool->path.substr(tool->path.rfind('/') + 1);
        // Each of the three tools is asked with a different option; silencing all three options
        // for each tool saves matching them up.
        for (const char* option : {"--longhelp", "--version", "-h"}) tool->answer(option, "");
        t = thrown([&] {
            if (name == "mpg123") checks().checkMpg123Version();
            if (name == "ogg123") checks().checkOgg123Version();
            if (name == "sox") checks().checkSoxVersion();
        });
        EXPECT_EQ(t.message, "Cannot run " + name + " (" + tool->path + ")");
        EXPECT_EQ(t.hint, "/config/error/" + name + ".html");
    }
}

// A tool that never ends, or reads its input for ever, ends the check within
// the time limit with a configuration problem; the reload goes on from there.
TEST_F(ChecksTest, ToolsThatNeverEndAreKilledAtTheLimit) {
    // The limit is a static member shared by all queries in the process. The destructor puts back
    // 5000 on whatever path the test is left, so later tests do not run with 0.3 seconds.
    struct Limit {
        Limit() { ToolQuery::limitMilliseconds = 300; }
        ~Limit() { ToolQuery::limitMilliseconds = 5000; }
    } limit;
    struct Case {
        const char* what;
        const char* body;  // of the tool's script
        bool timesOut;     // otherwise: no output, "Cannot run"
    };
    // The "exec" replaces the shell, so the process that is started is itself the one that does
    // not end. The cat row ends only because cat meets the end of its input, so it passes only if
    // a tool is not left waiting on an open input. The order counts: the loop below picks the
    // third row by its index.
    const Case cases[] = {
        {"reads its input for ever", "exec cat\n", false},
        {"never ends, silent", "exec sleep 30\n", true},
        // The first line is a version line for every tool.
        {"never ends after its version line", "echo '* growisofs by x, version 7.1,'\nexec sleep 30\n", true},
        {"closes its output, goes on", "echo '* growisofs by x, version 7.1,'\nexec >/dev/null 2>&1\nexec sleep 30\n",
         true},
        {"a child keeps the output open", "echo '* growisofs by x, version 7.1,'\nsleep 20 &\n", true},
        {"prints for ever", "while :; do echo '* growisofs by x, version 7.1,'; done\n", true},
    };
    // One check to be tried against an endless tool: the configuration key that names the program,
    // the call, and the hint its timeout must carry.
    struct Check {
        const char* tool;
        const char* key;
        std::function<void(ToolChecks&)> run;
        const char* hint;
    };
    // The sox row is picked by index 5 below, so a row added before it shifts that choice.
    // cdrecord appears twice because the grace time check runs the program a second time, for its
    // help text.
    const Check tools[] = {
        {"cdrecord", "cdrecordInternalPath", [](ToolChecks& c) { c.checkCdrecordVersion(); }, "/config/error/cdrecord.html"},
        {"cdrecord", "cdrecordInternalPath", [](ToolChecks& c) { c.checkGracetime(); }, "/config/error/cdrecord.html"},
        {"growisofs", "growisofsPath", [](ToolChecks& c) { c.checkGrowisofsVersion(); },
         "/config/error/dvd+rw-tools.html"},
        {"mkisofs", "mkisofsPath", [](ToolChecks& c) { c.checkMkisofsVersion(); }, "/config/error/mkisofs.html"},
        {"mpg123", "mpg123Path", [](ToolChecks& c) { c.checkMpg123Version(); }, "/config/error/mpg123.html"},
        {"sox", "soxPath", [](ToolChecks& c) { c.checkSoxVersion(); }, "/config/error/sox.html"},
    };
    // Points the tool's key at the script with a fresh load, runs one check and judges both its
    // duration and its message.
    auto expectEnds = [&](const Case& c, const Check& t, const std::string& path) {
        SCOPED_TRACE(std::string(c.what) + ": " + t.tool);
        load(std::string(t.key) + "=" + path + "\n");
        // The steady clock is not moved by changes to the system time, so the duration cannot come
        // out wrong through them.
        auto start = std::chrono::steady_clock::now();
        ToolChecks checks(*cfg, table);
        Thrown th = thrown([&] { t.run(checks); });
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Far below the 20 and 30 seconds for which the scripts sleep, so it holds only if the
        // check gave up on them. Above the 0.3 second limit it leaves over two seconds for a slow
        // machine.
        EXPECT_LT(seconds, 2.5);
        if (c.timesOut) {
            // The 0.3 comes from the 300 milliseconds set at the top; the two must be changed
            // together.
            EXPECT_EQ(th.message, std::string("The tool ") + t.tool + " (" + path + ") did not finish within 0.3 seconds");
            EXPECT_EQ(th.hint, t.hint);
        } else {
            // Compares the first 10 characters, the length of "Cannot run", as the rest of the
            // message differs from tool to tool.
            EXPECT_EQ(th.message.compare(0, 10, "Cannot run"), 0) << th.message;
        }
    };
    // Every way of not ending, with sox; every check, with a tool that
    // prints its version and then never ends.
    int n = 0;
    for (const Case& c : cases) {
        // A number for each case gives every script its own file, so a script is not overwritten
        // while a process of an earlier case might still be using it.
        std::string path = dir + "/endless-" + std::to_string(n++);
        writeText(path, std::string("#!/bin/sh\n") + c.body);
        chmod(path.c_str(), 0755);
        // Compares addresses, which works because c is a reference into the array and not a copy.
        // Five cases run with sox and one with all six checks. Of these 11 runs 10 wait for the
        // limit, so the test takes at least 3 seconds.
        if (&c == &cases[2]) {
            for (const Check& t : tools) expectEnds(c, t, path);
        } else {
            expectEnds(c, tools[5], path);
        }
    }
}

// Counterpart to the real cdrecord above: this help text lists no gracetime option, and the 5 from
// the file must stay.
TEST_F(ChecksTest, GracetimeStaysWhenCdrecordDoesNotOfferIt) {
    FakeTool cdrecord = fake("cdrecord");
    cdrecord.answer("-help", "Usage: cdrecord [options] track1...trackn\n\t-version\tprint version information\n");
    load("cdrecordInternalPath=" + cdrecord.path + "\ngracetime=5\n");
    checks().checkGracetime();
    EXPECT_EQ(itemFile("gracetime"), "5");
}

// ---- existence, copies, root rights

TEST_F(ChecksTest, MissingToolAndTheInternalCopy) {
    std::string copy = dir + "/copy", system = dir + "/system";
    writeText(copy, "the program\n");
    writeText(system, "the program\n");
    load("simulation=off\ncdrecordInternalPath=" + copy + "\ncdrecordPath=" + system + "\nsoxPath=" + dir + "/nosox/\n");

    // The message repeats the path as configured, with its trailing slash.
    Thrown t = thrown([&] { checks().checkTool("sox", 0); });
    EXPECT_EQ(t.message, "The tool sox (" + dir + "/nosox/) does not exist");
    EXPECT_EQ(t.hint, "/config/tools.html");

    // Both files hold the same text, so nothing is thrown and no problem is recorded.
    checks().checkInternalCopy("cdrecord");
    EXPECT_EQ(cfg->getProblemLevel(), 0);

    // The first row has all 12 bytes of the copy and one more, so comparing only as far as the
    // copy goes would miss it. The second has the same length and one other letter, so comparing
    // sizes would miss it.
    static const struct {
        const char* systemText;  // nullptr: the system's tool is missing
        const char* message;
    } warnings[] = {
        {"the program\n+", "The copy of cdrecord is not up to date"},  // longer
        {"the progran\n", "The copy of cdrecord is not up to date"},   // one byte
        {nullptr, "Cannot read cdrecord (SYSTEM)"},
    };
    for (const auto& w : warnings) {
        SCOPED_TRACE(w.message);
        // A fresh load for each row, so that the problem recorded by one row cannot stand in for
        // that of the next.
        load("simulation=off\ncdrecordInternalPath=" + copy + "\ncdrecordPath=" + system + "\n");
        if (w.systemText)
            writeText(system, w.systemText);
        else
            unlink(system.c_str());
        // An outdated copy is a warning: the check returns normally and records the problem in
        // cfg, where the lines below look for it.
        EXPECT_EQ(thrown([&] { checks().checkInternalCopy("cdrecord"); }).message, "<nothing thrown>");
        std::string m = w.message;
        // The table is static and cannot know the test's directory, so the word SYSTEM in a
        // message stands for the path and is replaced here.
        if (m.find("SYSTEM") != std::string::npos) m.replace(m.find("SYSTEM"), 6, system);
        EXPECT_EQ(cfg->getProblemLevel(), int(Config::PROBLEM_TOOL_COPY));
        EXPECT_EQ(problem(), m);
        EXPECT_STREQ(cfg->getProblemHint().cstr(), "/config/error/cdrecord.html");
    }

    // An empty system path compares nothing; a missing copy is an error.
    load("cdrecordInternalPath=" + copy + "\n");
    checks().checkInternalCopy("cdrecord");
    EXPECT_EQ(cfg->getProblemLevel(), 0);
    // The opposite of the third row above: a missing system tool is only a warning, while a
    // missing copy is thrown as an error.
    load("cdrecordInternalPath=" + dir + "/nocopy\ncdrecordPath=" + copy + "\n");
    t = thrown([&] { checks().checkInternalCopy("cdrecord"); });
    EXPECT_EQ(t.message, "Cannot read the copy of cdrecord (" + dir + "/nocopy)");
    EXPECT_EQ(t.hint, "/config/error/cdrecord.html");
}

TEST_F(ChecksTest, RunsAsRoot) {
    // Identity alice / staff (1234 / 50) from the test's own user files.
    load("", "user=alice\ngroup=staff\n");
    // The expectations below rest on these numbers: group 50 is the configured one, and its name
    // "staff" appears in the hints.
    ASSERT_EQ(cfg->getUid(), 1234);
    ASSERT_EQ(cfg->getGid(), 50);
    std::string main = mainPath;
    std::string p = dir + "/tool";
    writeText(p, "#!/bin/sh\n");
    chmod(p.c_str(), 0755);

    // Not set-user-id root: the chown advice with the configured group.
    Thrown t = thrown([&] { checks().checkRunsAsRoot(p.c_str()); });
    EXPECT_EQ(t.message, "Cannot run " + p + " as root.");
    EXPECT_EQ(t.hint, "Try one of\n<ul>\n<li>run<br>[chown root.staff " + p + "<br>\nchmod 4750 " + p +
                          "]</li>\n<li>set <b>user=root</b> in " + main + "-root (not recommended)</li></ul>");
    EXPECT_EQ(thrown([&] { checks().checkRunsAsRoot((dir + "/none").c_str()); }).message, "Cannot find " + dir + "/none");

    // What came before works for any user. The table needs files that belong to root and carry the
    // set-user-id bit.
    if (geteuid() != 0) GTEST_SKIP() << "set-user-id root files can only be made as root";
    // A tool passes when it is set-user-id root and the configured user can execute it, either
    // through group 50 or through the bits for others. The rows take these conditions away one at
    // a time.
    static const struct {
        int group;
        mode_t mode;
        bool passes;
    } cases[] = {
        {50, 04750, true},    // executable by its group, the configured one
        {10, 04751, true},    // executable by others
        {10, 04750, false},   // only its own group may run it
        {50, 04740, false},   // the group may not execute it
        {50, 0750, false},    // no set-user-id bit
    };
    for (const auto& c : cases) {
        // The trace shows the mode in decimal: 04750 appears as 2536.
        SCOPED_TRACE(c.mode);
        // The owner must be set before the mode, because changing the owner of an executable file
        // clears its set-user-id bit. In the other order the passing rows would fail.
        ASSERT_EQ(chown(p.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
        t = thrown([&] { checks().checkRunsAsRoot(p.c_str()); });
        if (c.passes) {
            EXPECT_EQ(t.message, "<nothing thrown>");
        } else {
            EXPECT_EQ(t.message, "Cannot run " + p + " as root.");
            // The advice depends on what is missing. With the set-user-id bit in place, the hint
            // names the file's own group as the one to configure: group 10 gives "wheel". Without
            // the bit it is the chown and chmod advice from above.
            if (c.mode & S_ISUID) {
                const char* groupName = c.group == 10 ? "wheel" : "staff";
                EXPECT_EQ(t.hint, std::string("Try one of\n<ul>\n<li>set <b>group=") + groupName + "</b> in " + main +
                                      "-root</li>\n<li>set <b>user=root</b> in " + main + "-root</li></ul>");
            } else {
                EXPECT_NE(t.hint.find("[chown root.staff "), std::string::npos) << t.hint;
            }
        }
    }
    // A server that runs as root may run everything.
    load("", "user=root\ngroup=root\n");
    // The file still has mode 0750 from the last row, which was refused there. It passes now only
    // because the server's identity is root.
    EXPECT_EQ(thrown([&] { checks().checkRunsAsRoot(p.c_str()); }).message, "<nothing thrown>");
}

// ---- permissions

TEST_F(ChecksTest, PermissionWalks) {
    // The walks take user and group as numbers and judge the mode bits against them. So me + 1 can
    // stand for another user without such an account existing.
    int me = (int)geteuid(), myGroup = (int)getegid();
    std::string top = dir + "/tree";
    mkdir(top.c_str(), 0700);
    mkdir((top + "/sub").c_str(), 0700);
    writeText(top + "/sub/file", "x");
    chmod((top + "/sub/file").c_str(), 0600);
    EXPECT_TRUE(ToolChecks::isReadWritable(top.c_str(), me, myGroup, 1024));
    EXPECT_FALSE(ToolChecks::isReadWritable((dir + "/none").c_str(), me, myGroup, 1024));
    chmod((top + "/sub/file").c_str(), 0400);
    EXPECT_FALSE(ToolChecks::isReadWritable(top.c_str(), me, myGroup, 1024));
    // The depth counts from the starting point: tree is 0, sub is 1 and the file is 2. A limit of
    // 1 stops before the read-only file, and the result is true.
    EXPECT_TRUE(ToolChecks::isReadWritable(top.c_str(), me, myGroup, 1));  // not deep enough to see it
    // Another user: the group's pair, else the others' pair counts.
    chmod((top + "/sub/file").c_str(), 0066);
    // Mode 0066 gives the owner nothing and the group read and write. This passes only if the
    // owner's bits are left aside for a user who is not the owner.
    EXPECT_TRUE(ToolChecks::isReadWritable((top + "/sub/file").c_str(), me + 1, myGroup, 0));
    chmod((top + "/sub/file").c_str(), 0660);
    // Neither user nor group matches, so the last digit of 0660 decides, and it grants nothing.
    EXPECT_FALSE(ToolChecks::isReadWritable((top + "/sub/file").c_str(), me + 1, myGroup + 1, 0));
    chmod((top + "/sub/file").c_str(), 0606);
    EXPECT_TRUE(ToolChecks::isReadWritable((top + "/sub/file").c_str(), me + 1, myGroup + 1, 0));

    EXPECT_TRUE(ToolChecks::isOwnedBy(top.c_str(), me));
    EXPECT_FALSE(ToolChecks::isOwnedBy(top.c_str(), me + 1));
    // A missing path counts as not owned, just as it counted as not read and writable above.
    EXPECT_FALSE(ToolChecks::isOwnedBy((dir + "/none").c_str(), me));
    // A link is judged by itself, not by what it points to.
    ASSERT_EQ(symlink("/", (top + "/link").c_str()), 0);
    // The link belongs to the user running the test, so the tree still passes. Following it would
    // lead the walk out of the tree and through the whole file system.
    EXPECT_TRUE(ToolChecks::isOwnedBy(top.c_str(), me));
    if (me == 0) {
        // One foreign file two levels down is enough to refuse the whole tree.
        ASSERT_EQ(chown((top + "/sub/file").c_str(), 1234, 50), 0);
        EXPECT_FALSE(ToolChecks::isOwnedBy(top.c_str(), 0));
    }
}

// Each step repairs what the step before complained of, and the next complaint shows the order:
// accounts file, then logDir, then spoolDir.
TEST_F(ChecksTest, PermissionMessagesInTheirOrder) {
    // The configuration gives both directories with trailing slashes, one of them doubled, while
    // the expected messages and commands name them without.
    std::string logs = dir + "/logs", spool = dir + "/spool";
    mkdir(logs.c_str(), 0700);
    mkdir(spool.c_str(), 0700);
    // The test's own identity, whatever it is; the walks read the mode bits.
    load("logDir=" + logs + "/\nspoolDir=" + spool + "//\n", "user=tester\ngroup=testers\n");
    std::string accounts = dir + "/accounts";

    // The accounts file does not exist yet. A missing file gets the same message as one with the
    // wrong mode.
    Thrown t = thrown([&] { checks().checkPermissions(); });
    EXPECT_EQ(t.message, "The accountsFile " + accounts + " is not read and writable by user tester / testers.");
    EXPECT_EQ(t.hint, "Try\n<ul>\n<li>run<br>[chown tester " + accounts + "]</li></ul>");

    writeText(accounts, "");
    chmod(accounts.c_str(), 0600);
    writeText(logs + "/log", "");
    // Write permission alone is not enough. The directory itself is fine, so the message has to
    // speak of a file below it.
    chmod((logs + "/log").c_str(), 0200);
    t = thrown([&] { checks().checkPermissions(); });
    EXPECT_EQ(t.message, "logDir " + logs + " or a file below it is not read and writable by user tester / group testers.");
    EXPECT_EQ(t.hint, "Try one of\n<ul>\n<li>change <b>logDir</b> in " + mainPath + "</li>\n<li>run<br>[chown tester " +
                          logs + " -R]</li></ul>");

    chmod((logs + "/log").c_str(), 0600);
    EXPECT_EQ(thrown([&] { checks().checkPermissions(); }).message, "<nothing thrown>");
    if (geteuid() != 0) GTEST_SKIP() << "a file of another owner can only be made as root";
    // The spool directory is judged by owner and not by mode bits, so a file of user 1234 is
    // refused with the "not owned" message.
    writeText(spool + "/session", "");
    ASSERT_EQ(chown((spool + "/session").c_str(), 1234, 50), 0);
    t = thrown([&] { checks().checkPermissions(); });
    EXPECT_EQ(t.message, "spoolDir " + spool + " or a file below it is not owned by user tester.");
    EXPECT_EQ(t.hint, "Try one of\n<ul>\n<li>change <b>spoolDir</b> in " + mainPath + "</li>\n<li>run<br>[chown tester " +
                          spool + " -R]</li></ul>");
}

// ---- raw devices

TEST_F(ChecksTest, RawDevicesAreHandedToTheServer) {
    // Two fakes together make up one drive: cdrecord's bus scan supplies the drive and Pyrelift's
    // list the device file that belongs to it.
    FakeTool cdrecord = fake("cdrecord"), lift = fake("Pyrelift");
    std::string raw = dir + "/dev-hdc";
    cdrecord.answer("dev=ATAPI -scanbus", "\t0,0,0\t  0) 'LITE-ON ' 'LTR-52327S      ' '1.00' Removable CD-ROM\n");
    lift.answer("-listIDEDevices", raw + " cdrom ide-cd\n");
    load("simulation=off\ncdrecordInternalPath=" + cdrecord.path + "\nrootGatePath=" + lift.path + "\n",
         "user=tester\ngroup=testers\n");
    // Must come before prepareRawDevices, which takes the device files from the table filled here.
    DeviceDiscovery(*cfg, table).detectDevices();
    ASSERT_STREQ(table.getDevice(0).rawDevice.cstr(), raw.c_str());

    // Pyrelift lists the device, but no such file has been made yet; being listed is not enough.
    EXPECT_EQ(thrown([&] { checks().prepareRawDevices(); }).message, "The raw device " + raw + " does not exist!");
    writeText(raw, "");
    chmod(raw.c_str(), 0600);
    EXPECT_EQ(thrown([&] { checks().prepareRawDevices(); }).message, "<nothing thrown>");
    // The line break after the uid makes the match exact: "uid=100" would otherwise also be found
    // in "uid=1000". The fake does nothing when called, so its log is the only trace of the
    // request.
    EXPECT_NE(lift.calls().find("-prepareDevice dev=" + raw + " uid=" + std::to_string(uid) + "\n"), std::string::npos)
        << lift.calls();

    // In simulation nothing is prepared.
    unlink(raw.c_str());
    // Empties the log, since the call recorded above would otherwise be found again at the end.
    writeText(lift.dir + "/calls", "");
    load("simulation=on\ncdrecordSimulationPath=" + cdrecord.path + "\nrootGatePath=" + lift.path + "\n");
    DeviceDiscovery(*cfg, table).detectDevices();
    // The device file has been deleted, so passing here also shows that simulation skips the check
    // for its existence.
    EXPECT_EQ(thrown([&] { checks().prepareRawDevices(); }).message, "<nothing thrown>");
    EXPECT_EQ(lift.calls().find("-prepareDevice"), std::string::npos);
}

TEST_F(ChecksTest, ARawDeviceTheServerCannotUse) {
    FakeTool cdrecord = fake("cdrecord"), lift = fake("Pyrelift");
    std::string raw = dir + "/dev-hdc";
    cdrecord.answer("dev=ATAPI -scanbus", "\t0,0,0\t  0) 'LITE-ON ' 'LTR-52327S      ' '1.00' Removable CD-ROM\n");
    lift.answer("-listIDEDevices", raw + " cdrom ide-cd\n");
    writeText(raw, "");
    // Readable but not writable for its owner. The fake Pyrelift changes nothing when asked to
    // prepare the device, so the mode stays like this and the check must refuse it.
    chmod(raw.c_str(), 0400);
    load("simulation=off\ncdrecordInternalPath=" + cdrecord.path + "\nrootGatePath=" + lift.path + "\n",
         "user=tester\ngroup=testers\n");
    DeviceDiscovery(*cfg, table).detectDevices();
    std::string expected = "Cannot read and/or write the raw device " + raw + "!";
    std::string hint = "Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>$ chown tester " + raw +
                       "\n$ chmod u+rw " + raw + "</pre></td></tr></table>";
    if (geteuid() != 0) {
        Thrown t = thrown([&] { checks().prepareRawDevices(); });
        EXPECT_EQ(t.message, expected);
        EXPECT_EQ(t.hint, hint);
        return;
    }
    // Root may use any file: run the check as an unprivileged user in a child.
    chmod(dir.c_str(), 0755);
    // The child sends what it caught back through this pipe, because a failed expectation in the
    // child would not reach the parent's test result.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        std::string text = "<no failure>";
        // The groups must be given up before the user, because after setuid the process no longer
        // has the right to change them. If one of the calls fails, the text stays "<no failure>"
        // and the comparison in the parent fails, so the check is not run as root by mistake.
        if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
            Thrown t = thrown([&] { checks().prepareRawDevices(); });
            text = t.message + "\n" + t.hint;
        }
        ssize_t n = write(out[1], text.data(), text.size());
        // Leaves without exit handlers or destructors, so the child neither flushes the parent's
        // buffered output a second time nor cleans up the fixture that the parent still uses.
        _exit(n == (ssize_t)text.size() ? 0 : 1);
    }
    // The parent has to close its own writing end, or the read loop would never see the end of the
    // pipe.
    close(out[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, n);
    close(out[0]);
    int status = 0;
    // Waits only after the pipe is drained; the other way round, a child blocked on a full pipe
    // would never end.
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, expected + "\n" + hint);
}

// ---- whole reloads

TEST_F(ChecksTest, AReloadInSimulationPassesAndRecordsWhatItFound) {
    if (geteuid() != 0) GTEST_SKIP() << ROOT_ONLY;
    std::string lines = workingSetup(simulatedTools() + "gracetime=7\n");
    load(lines);
    reload();
    // Shows the problem and its hint on failure, since either tells which check of the reload
    // stopped it.
    ASSERT_EQ(cfg->getProblemLevel(), 0) << problem() << "\n" << cfg->getProblemHint().cstr();
    // The fake's help text offers gracetime, so the reload replaces the 7 given above. This reads
    // the active value, where the earlier tests read the file's.
    EXPECT_EQ(cfg->getActiveInt("gracetime"), 2);  // whatever the file says
    EXPECT_STREQ(cfg->cdrecordVersion.cstr(), "Cdrecord-Clone 2.01.01a33");
    EXPECT_STREQ(cfg->growisofsVersion.cstr(), "7.1");
    EXPECT_STREQ(cfg->mkisofsVersion.cstr(), "mkisofs 2.01");
    EXPECT_STREQ(cfg->mpg123Version.cstr(), "0.59r");
    EXPECT_STREQ(cfg->ogg123Version.cstr(), "from vorbis-tools 1.4.2");
    EXPECT_STREQ(cfg->soxVersion.cstr(), "12.17.9");
    ASSERT_EQ(table.getDeviceCount(), 1);
    // Vendor, identification and revision from the "-inq" answer; the double blank inside the
    // identification is kept.
    EXPECT_STREQ(table.getDevice(0).name.cstr(), "PIONEER DVD-RW  DVR-111D 1.23");
    // Follows the speed items in passingToolLines: CD-R, CD-RW, DVD-R and DVD-RW have speeds above
    // 0 and are listed, while DVD+R and DVD+RW are 0 and left out.
    EXPECT_STREQ(table.getDevice(0).media.cstr(), "CD-R, CD-RW, DVD-R, DVD-RW");
    // The highest writing speed, 8 for CD-R. The 16 of the plain CD item does not count.
    EXPECT_EQ(cfg->getMaxSpeed(), 8);
}

TEST_F(ChecksTest, InSimulationOnlyTheCopyOfMkisofsIsCompared) {
    if (geteuid() != 0) GTEST_SKIP() << ROOT_ONLY;
    std::string copy = dir + "/copy";
    writeText(copy, "an older program\n");
    // The copies of cdrdao and cdrecord differ from the system's tools too.
    load(workingSetup(simulatedTools() + "cdrecordInternalPath=" + copy + "\ncdrecordPath=" + mainPath +
                      "\ncdrdaoInternalPath=" + copy + "\ncdrdaoPath=" + mainPath + "\n"));
    // Both copies differ from the files they are compared with, which would be a warning outside
    // simulation, yet no problem may be recorded.
    reload();
    EXPECT_EQ(cfg->getProblemLevel(), 0) << problem();

    std::string mkisofs = dir + "/t-mkisofs/mkisofs";
    // simulatedTools writes the fake's script anew, so it has to run before that script is copied
    // and changed below.
    load(workingSetup(simulatedTools({{"mkisofsInternalPath", copy}})));
    // mkisofs runs from the copy; let it answer like the fake.
    writeText(copy, readText(mkisofs));
    // The file was first written as plain text, so it still needs execute permission before the
    // reload can run it.
    chmod(copy.c_str(), 0755);
    // The added shell comment makes the two files differ without changing what they answer. The
    // version check passes, and only the comparison has something to report.
    writeText(mkisofs, readText(mkisofs) + "# newer\n");
    reload();
    EXPECT_EQ(cfg->getProblemLevel(), int(Config::PROBLEM_TOOL_COPY));
    EXPECT_EQ(problem(), "The copy of mkisofs is not up to date");
    // The warning stays through the next reload.
    reload();
    EXPECT_EQ(problem(), "The copy of mkisofs is not up to date");
}

TEST_F(ChecksTest, TheFirstFailingCheckBecomesTheProblem) {
    if (geteuid() != 0) GTEST_SKIP() << ROOT_ONLY;
    // Each row breaks several tools, and the message tells which is reported. Rows one and two
    // show that cdrdao comes before sox and that "cdrdao=off" takes it out of the checks, even
    // with a bad path. The other two show the same for DVDSupport and verify.
    static const struct {
        std::map<std::string, std::string> changes;
        const char* message;
    } cases[] = {
        {{{"cdrdaoSimulationPath", "/nonexistent/cdrdao"}, {"soxPath", "/nonexistent/sox"}},
         "The tool cdrdao (/nonexistent/cdrdao) does not exist"},
        {{{"cdrdao", "off"}, {"cdrdaoSimulationPath", "/nonexistent/cdrdao"}, {"soxPath", "/nonexistent/sox"}},
         "The tool sox (/nonexistent/sox) does not exist"},
        {{{"DVDSupport", "off"}, {"growisofsSimulationPath", "/nonexistent/g"}, {"verifySimulationPath", "/nonexistent/v"}},
         "The tool verify (/nonexistent/v) does not exist"},
        {{{"verify", "off"}, {"verifySimulationPath", "/nonexistent/v"}, {"setSchedulerPath", "/nonexistent/s"}},
         "The tool setScheduler (/nonexistent/s) does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        load(workingSetup(simulatedTools(c.changes)));
        reload();
        // A missing tool makes the configuration broken, a different level from the warning for an
        // outdated copy.
        EXPECT_EQ(cfg->getProblemLevel(), int(Config::PROBLEM_BROKEN));
        EXPECT_EQ(problem(), c.message);
        EXPECT_STREQ(cfg->getProblemHint().cstr(), "/config/tools.html");
    }
    // With audio off no audio version is asked for.
    std::string lines = workingSetup(simulatedTools({{"audioCDSupport", "off"}}));
    // Must follow simulatedTools, which would otherwise write sox's good answer again. The reload
    // still passes, because sox is not asked.
    fake("sox").answer("-h", "");
    load(lines);
    reload();
    EXPECT_EQ(cfg->getProblemLevel(), 0) << problem();
    lines = workingSetup(simulatedTools());
    // The same silence with audio on: now the reload fails, which shows that the pass above came
    // from the audio switch.
    fake("sox").answer("-h", "");
    load(lines);
    reload();
    EXPECT_EQ(problem(), "Cannot run sox (" + dir + "/t-sox/sox)");
}

TEST_F(ChecksTest, ARootServerSkipsThePermissionChecks) {
    if (geteuid() != 0) GTEST_SKIP() << "the identity check passes for root only when running as root";
    std::string lines = workingSetup(simulatedTools());
    writeText(rootPath, "user=root\ngroup=root\n");
    // Deleted after simulatedTools made it, so that a permission check during the reload would
    // have something to refuse.
    unlink((dir + "/accounts").c_str());
    load(lines);
    reload();
    // Passes although the accounts file is missing. The decision to skip lies with the reload, not
    // with checkPermissions, which still complains when called directly.
    EXPECT_EQ(cfg->getProblemLevel(), 0) << problem();
    // The walks themselves would refuse the missing accounts file.
    EXPECT_NE(thrown([&] { checks().checkPermissions(); }).message.find("The accountsFile "), std::string::npos);
}

}  // namespace
}  // namespace pyrelle
