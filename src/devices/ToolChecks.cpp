// The checks a reload runs on the external tools, the server's directories
// and the drives' device files. A failing check throws Exception* with a
// message and an administrator hint; a few findings are warnings (level 80).
#include "devices/ToolChecks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "devices/DeviceDiscovery.h"
#include "devices/DeviceTable.h"
#include "devices/ToolQuery.h"
#include "log/Log.h"
#include "tools/Process.h"

namespace pyrelle {

namespace {

// A temporary String from a printf format, for messages and hints longer
// than the texts the Exception format constructor is meant for.
String* tmpf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures the text, the second writes it into a buffer of that
// size. The first pass uses up args, so the second needs its own copy. A length of 0 or a format
// error leaves a one-byte buffer, enough for the terminator alone.
String* tmpf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(n > 0 ? n + 1 : 1);
    vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    return scratch.append(text.data());
}

// Cuts all trailing slashes but keeps a lone "/": "/var/log//" becomes "/var/log", while "/"
// stays, because the loop stops at length 1.
String withoutTrailingSlash(const String& path) {
    int32_t n = path.length();
    while (n > 1 && path.charAt(n - 1) == '/') n--;
    if (n == path.length()) return path;
    // substring() hands over a heap object, so its text is copied into result before it is
    // deleted.
    String* cut = path.substring(0, n);
    String result(*cut);
    delete cut;
    return result;
}

// stat() follows symbolic links, so a link whose target is gone counts as missing.
bool exists(const String& path) {
    struct stat st;
    return stat(withoutTrailingSlash(path).cstr(), &st) == 0;
}

String errorHint(const char* tool) {
    String hint;
    hint.take(scratch.append("/config/error/")->append(tool)->append(".html"));
    return hint;
}

// The pieces of a line as the "%s"-style reads take them; lines are at most
// a reader's buffer long.
const int LINE_MAX_CHARS = 4096;

// Whether test holds for every entry of the directory path (tried in
// directory order up to the first that fails); false when it cannot be read.
bool everyEntry(const char* path, const std::function<bool(const char*)>& test) {
    // An empty directory gives true, an unreadable one false, so callers treat a directory they
    // cannot list as a failed check.
    DIR* dir = opendir(path);
    if (!dir) return false;
    bool ok = true;
    while (dirent* e = readdir(dir)) {
        // Without this skip a recursive test would enter the same directory again through "." and
        // climb to the parent through "..".
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string child = std::string(path) + "/" + e->d_name;
        if (!test(child.c_str())) {
            ok = false;
            break;
        }
    }
    // The loop leaves by break and not by return, so the directory is closed on a failed test too.
    closedir(dir);
    return ok;
}

}  // namespace

// ---- line parsers

bool twoWordVersion(const char* line, String& version) {
    // The width 4096 in the scan formats is LINE_MAX_CHARS written out, and the extra byte holds
    // the terminator. Change the constant and the formats of all these parsers together.
    std::vector<char> a(LINE_MAX_CHARS + 1), b(LINE_MAX_CHARS + 1);
    // Takes the first two words and ignores the rest: "mkisofs 2.01 (cpu-linux)" gives "mkisofs
    // 2.01". A line of one word fails and leaves version as it was.
    if (sscanf(line, "%4096s %4096s", a.data(), b.data()) != 2) return false;
    version.take(scratch.append(a.data())->append(" ")->append(b.data()));
    return true;
}

// Accepts two forms. A line that starts with "growisofs " gives what follows the name; otherwise
// the line must hold both "growisofs by" and "version ", and the text starts after the latter. "*
// growisofs by X, version 7.1," thus gives "7.1,". On false, text is unchanged.
bool growisofsVersionText(const char* line, String& text) {
    if (strncmp(line, "growisofs ", 10) == 0) {
        text = line + 10;
        return true;
    }
    const char* v = strstr(line, "version ");
    if (strstr(line, "growisofs by") && v) {
        text = v + 8;
        return true;
    }
    return false;
}

int growisofsVersionNumbers(const String& text, int& major, int& minor) {
    // The count tells how much was read: "5.21" gives 2, while "5" gives 1 and leaves minor alone.
    // sscanf returns a negative value for an empty text, which becomes 0.
    int n = sscanf(text.cstr(), "%d.%d", &major, &minor);
    return n < 0 ? 0 : n;
}

bool mpg123VersionLine(const char* line, String& version) {
    std::vector<char> v(LINE_MAX_CHARS + 1);
    // "Version" must open the line, and the next word is the result: "Version 0.59r (1999)" gives
    // "0.59r".
    if (sscanf(line, "Version %4096s", v.data()) != 1) return false;
    version = v.data();
    return true;
}

bool ogg123VersionLine(const char* line, String& version) {
    std::vector<char> a(LINE_MAX_CHARS + 1), b(LINE_MAX_CHARS + 1);
    // Drops the first word and keeps the rest up to a colon, so "ogg123 from vorbis-tools 1.0"
    // gives "from vorbis-tools 1.0". The program name is not compared, so other lines of two or
    // more words can match as well.
    if (sscanf(line, "%4096s %4096[^:]", a.data(), b.data()) != 2) return false;
    version = b.data();
    return true;
}

bool flacVersionLine(const char* line, String& version) {
    std::vector<char> v(LINE_MAX_CHARS + 1);
    if (sscanf(line, "flac %4096s", v.data()) != 1) return false;
    version = v.data();
    return true;
}

bool soxVersionLine(const char* line, String& version) {
    std::vector<char> a(LINE_MAX_CHARS + 1), v(LINE_MAX_CHARS + 1);
    // What stands before the colon is read but not compared: "sox: Version 12.17.4" gives
    // "12.17.4".
    if (sscanf(line, "%4096[^:]: Version %4096s", a.data(), v.data()) != 2) return false;
    version = v.data();
    return true;
}

// ---- the checks in the order reload runs them

void ToolChecks::checkToolsAndDevices() {
    try {
        runChecks();
    } catch (Exception* e) {
        // The administrator reads the problem on the web pages; the log keeps
        // it for those who look there first.
        log.log(1, scratch.append("Config::reload: ")->append(e->message));
        if (e->hint.length() > 0) log.log(3, scratch.append("hint: ")->append(e->hint));
        // Passes on the same Exception object, so it must not be deleted here; logging it does not
        // turn the failure into a success.
        throw;
    }
}

void ToolChecks::filesRead() {
    // Runs before the checks fill the table again. Only the count is reset, which is enough to
    // hide the old entries from loops that go by getDeviceCount().
    table.setDeviceCount(0);
    config.setWriterDevArgs("");
    Process::setLogDir(config.getActiveValue("logDir").cstr());
}

// The order matters. The tools are looked up before any of them is asked for its version, with
// growisofs asked right after its own lookup. Then the file values become active and the caches
// are refreshed, and only after that do the permission, version and drive checks run. The first
// exception ends the run, so later steps can rely on the earlier ones.
void ToolChecks::runChecks() {
    if (config.getActiveBoolean("cdrdao")) checkTool("cdrdao", 3);
    checkTool("cdrecord", 3);
    if (config.getActiveBoolean("DVDSupport")) {
        checkTool("dvd+rw-format", 2);
        checkTool("dvd+rw-mediainfo", 0);
        checkTool("growisofs", 2);
        checkGrowisofsVersion();
    }
    checkTool("mkisofs", 1);
    // mkisofs always runs from the copy, so it is compared in simulation too.
    checkInternalCopy("mkisofs");
    checkTool("mpg123", 0);
    checkTool("ogg123", 0);
    checkTool("setScheduler", 4);
    checkTool("sox", 0);
    if (config.getActiveBoolean("verify")) checkTool("verify", 6);

    config.copyFileToActive();
    config.refreshCaches();

    // Root is not bound by the owner and mode bits that checkPermissions() tests, so the test is
    // left out for uid 0.
    if (config.getUid() != 0) checkPermissions();

    checkMkisofsVersion();
    checkCdrecordVersion();
    checkGracetime();
    DeviceDiscovery discovery(config, table);
    // detectDevices() has to come first because the loop and prepareRawDevices() both go by the
    // device count in the table.
    discovery.detectDevices();
    for (int i = 0; i < table.getDeviceCount(); i++) discovery.inquireDevice(i);
    prepareRawDevices();

    if (config.getActiveBoolean("audioCDSupport")) {
        if (config.getActiveBoolean("MP3decoding")) checkMpg123Version();
        if (config.getActiveBoolean("oggDecoding")) {
            checkOgg123Version();
            checkOgg123Release();
        }
        checkSoxVersion();
        checkFlacVersion();
    } else {
        // checkFlacVersion() does not run in this branch, so a version from an earlier reload
        // would otherwise stay.
        config.flacVersion = "";
    }
}

// Bit 1 of flags asks for the comparison with the internal copy, which simulation skips. Bit 1 or
// bit 4 asks for the root check, which simulation does not skip. So 3 gets both, 4 and 6 get the
// root check alone, and 0 and 2 only need the tool to exist.
void ToolChecks::checkTool(const char* tool, int flags) {
    if (!config.getActiveBoolean("simulation") && (flags & 1)) checkInternalCopy(tool);
    const String& path = config.getToolPath(tool);
    if (!exists(path))
        throw new Exception(scratch.append("The tool ")->append(tool)->append(" (")->append(path)->append(") does not exist"),
                            scratch.append("/config/tools.html"));
    if (flags & 5) checkRunsAsRoot(path);
    log.log(2, scratch.append(tool)->append(" = ")->append(path));
}

// A finding that does not stop the reload.
void ToolChecks::warn(const String& message, const String& hint) {
    log.log(1, scratch.append("Config::reload: warning: ")->append(message));
    // The problem is filed under PROBLEM_TOOL_COPY whatever the message says, which suits the
    // calls from checkInternalCopy().
    config.setProblem(Config::PROBLEM_TOOL_COPY, message.cstr(), hint.cstr());
}

// Compares the internal copy with the system's tool byte by byte. An unreadable copy stops the
// reload, whereas an unreadable system tool or a difference only gives a warning. For "mkisofs"
// the two paths come from the items "mkisofsInternalPath" and "mkisofsPath".
void ToolChecks::checkInternalCopy(const char* tool) {
    String key;
    key.take(scratch.append(tool)->append("InternalPath"));
    String copyPath(config.getActiveValue(key.cstr()));
    String hint = errorHint(tool);
    FILE* copy = fopen(copyPath.cstr(), "re");
    if (!copy)
        throw new Exception(scratch.append("Cannot read the copy of ")->append(tool)->append(" (")->append(copyPath)->append(")"),
                            scratch.append(hint));
    key.take(scratch.append(tool)->append("Path"));
    String systemPath(config.getActiveValue(key.cstr()));
    // With no system path set there is nothing to compare, so the readable copy is enough.
    if (systemPath.length() == 0) {
        fclose(copy);
        return;
    }
    FILE* system = fopen(systemPath.cstr(), "re");
    if (!system) {
        fclose(copy);
        String message;
        message.take(scratch.append("Cannot read ")->append(tool)->append(" (")->append(systemPath)->append(")"));
        warn(message, hint);
        return;
    }
    bool same = true;
    char a[65536], b[65536];
    for (;;) {
        // fread() returns less than a full buffer only at the end of the file or on an error, so
        // the two counts stay equal for files of equal length. Two files of 70000 bytes give
        // 65536, then 4464, then 0.
        size_t na = fread(a, 1, sizeof a, copy);
        size_t nb = fread(b, 1, sizeof b, system);
        // The counts are compared first, so memcmp() looks only at bytes that both reads filled.
        if (na != nb || memcmp(a, b, na) != 0) {
            same = false;
            break;
        }
        // The counts are equal at this point, so 0 means that both files ended together.
        if (na == 0) break;
    }
    fclose(copy);
    fclose(system);
    if (!same) {
        String message;
        message.take(scratch.append("The copy of ")->append(tool)->append(" is not up to date"));
        warn(message, hint);
    }
}

// A server running as root passes once the tool is found. For another user the tool must belong to
// root, carry the set-uid bit and be executable through the configured group or by everyone.
void ToolChecks::checkRunsAsRoot(const String& path) {
    struct stat st;
    if (stat(path.cstr(), &st) != 0) throw new Exception(scratch.append("Cannot find ")->append(path));
    if (config.getUid() == 0) return;
    const char* p = path.cstr();
    const char* mainPath = config.getConfigPath().cstr();
    if (st.st_uid == 0 && (st.st_mode & S_ISUID)) {
        // With mode 4750 the tool passes only if its group is the configured gid; with 4755 the
        // next line accepts it for any group.
        if ((st.st_mode & S_IXGRP) && (int)st.st_gid == config.getGid()) return;
        if (st.st_mode & S_IXOTH) return;
        // The tool is set-uid root here and just not executable for this group, so the hint
        // proposes changing the server's group or user instead of the file.
        String toolGroup = config.groupName((int)st.st_gid);
        throw new Exception(tmpf("Cannot run %s as root.", p),
                            tmpf("Try one of\n<ul>\n<li>set <b>group=%s</b> in %s-root</li>\n"
                                 "<li>set <b>user=root</b> in %s-root</li></ul>",
                                 toolGroup.cstr(), mainPath, mainPath));
    }
    // The hint puts chown before chmod because changing the owner can clear the set-uid bit.
    throw new Exception(tmpf("Cannot run %s as root.", p),
                        tmpf("Try one of\n<ul>\n<li>run<br>[chown root.%s %s<br>\nchmod 4750 %s]</li>\n"
                             "<li>set <b>user=root</b> in %s-root (not recommended)</li></ul>",
                             config.getGroup().cstr(), p, p, mainPath));
}

// Reads the whole executable into memory and looks for the word "resmgr" in it; a hit stops the
// reload.
void ToolChecks::checkForResMgrPatch(const char* tool) {
    String path(config.getToolPath(tool));
    log.log(3, scratch.append("Config::checkForResMgrPatch ")->append(path));
    FILE* in = fopen(path.cstr(), "re");
    if (!in)
        throw new Exception(scratch.append("Cannot read the copy of ")->append(tool)->append(" (")->append(path)->append(")"),
                            scratch.append(errorHint(tool)));
    std::vector<char> bytes(256 * 1024);
    size_t used = 0;
    for (;;) {
        // The buffer must grow before the read when it is full: a request for 0 bytes would return
        // 0 and look like the end of the file. It starts at 256 KB and grows by 128 KB at a time.
        if (used == bytes.size()) bytes.resize(bytes.size() + 128 * 1024);
        size_t n = fread(bytes.data() + used, 1, bytes.size() - used, in);
        if (n == 0) break;
        used += n;
    }
    fclose(in);
    // memmem() takes a length, so the zero bytes of a binary do not end the search as they would
    // with strstr().
    if (memmem(bytes.data(), used, "resmgr", 6))
        throw new Exception(scratch.append(tool)->append(" with resmgr patch"),
                            scratch.append("/config/error/resmgrPatch.html"));
}

// Takes the version from the first line, searches the executable for the patch, then reads the
// remaining output before asking for the exit status. Here a nonzero status is an error.
void ToolChecks::checkCdrecordVersion() {
    ToolQuery p("cdrecord", config.getToolPath("cdrecord").cstr(), errorHint("cdrecord").cstr());
    p.addArg("-version");
    p.start();
    const char* first = p.readLine();
    if (!first) throw new Exception("Cannot run cdrecord");
    if (!twoWordVersion(first, config.cdrecordVersion)) throw new Exception("Cannot get version of cdrecord");
    log.log(3, first);
    checkForResMgrPatch("cdrecord");
    while (p.readLine()) {
    }
    if (p.getResult() != 0) throw new Exception("Error running \"cdrecord -version\"");
}

void ToolChecks::checkGrowisofsVersion() {
    const char* hint = "/config/error/dvd+rw-tools.html";
    ToolQuery p("growisofs", config.getToolPath("growisofs").cstr(), hint);
    p.addArg("-version");
    p.start();
    const char* first = p.readLine();
    if (!first)
        throw new Exception(scratch.append("Cannot run growisofs (")->append(config.getActiveValue("growisofsPath"))->append(")"),
                            scratch.append(hint));
    String text;
    // The return value is not needed: an unrecognised line puts nothing into text, so fewer than
    // two numbers are found below and that raises the exception.
    growisofsVersionText(first, text);
    int major = 0, minor = 0;
    if (growisofsVersionNumbers(text, major, minor) < 2)
        throw new Exception(scratch.append("Unexpected output of \"growisofs -version\""), scratch.append(hint));
    // The parts are compared as whole numbers, not as a decimal fraction: 5.9 is refused because 9
    // is less than 10, while 5.10 and 6.0 pass.
    if (major < 5 || (major == 5 && minor < 10))
        throw new Exception(scratch.append("growisofs ")->append(major)->append(".")->append(minor)->append(" is to old"),
                            scratch.append(hint));
    // Keeps only the part before the first comma, so "7.1, more text" is stored as "7.1".
    int comma = text.indexOf(",");
    if (comma >= 0) {
        String* cut = text.substring(0, comma);
        config.growisofsVersion = *cut;
        delete cut;
    } else {
        config.growisofsVersion = text;
    }
    while (p.readLine()) {
    }
    // Unlike the checks of cdrecord and mkisofs, this one does not look at the exit status; the
    // parsed version decides.
    p.getResult();
}

void ToolChecks::checkMkisofsVersion() {
    ToolQuery p("mkisofs", config.getActiveValue("mkisofsPath").cstr(), errorHint("mkisofs").cstr());
    p.addArg("-version");
    p.start();
    // Two flags keep two failures apart: no output at all means that mkisofs did not run, while
    // output without a usable line means that the version is unknown.
    bool any = false;
    bool haveFirst = false;
    String first;
    while (const char* line = p.readLine()) {
        any = true;
        // A message that names the .mkisofsrc file can come before the version, so such lines are
        // passed over. After the first other line the loop only reads on to the end.
        if (haveFirst || strstr(line, ".mkisofsrc")) continue;
        first = line;
        haveFirst = true;
    }
    if (!any) throw new Exception("Cannot run mkisofs");
    if (p.getResult() != 0) throw new Exception("Error running mkisofs -version");
    if (!haveFirst || !twoWordVersion(first.cstr(), config.mkisofsVersion)) throw new Exception("Cannot get the version of mkisofs");
    log.log(3, scratch.append(first));
}

void ToolChecks::checkAudioVersion(const char* tool, const char* option, bool (*parse)(const char*, String&),
                               String& version) {
    // Builds the item name from the tool's name, "sox" giving "soxPath". No output at all is an
    // error, but output in which parse finds no version is not: version then keeps the value it
    // had before the call. The exit status is not tested.
    String key;
    key.take(scratch.append(tool)->append("Path"));
    String path(config.getActiveValue(key.cstr()));
    ToolQuery p(tool, path.cstr(), errorHint(tool).cstr());
    p.addArg(option);
    p.start();
    const char* line = p.readLine();
    if (!line)
        throw new Exception(scratch.append("Cannot run ")->append(tool)->append(" (")->append(path)->append(")"),
                            scratch.append(errorHint(tool)));
    // The last line of the version's form wins.
    for (; line; line = p.readLine()) parse(line, version);
    p.getResult();
}

void ToolChecks::checkMpg123Version() { checkAudioVersion("mpg123", "--longhelp", mpg123VersionLine, config.mpg123Version); }

void ToolChecks::checkOgg123Version() { checkAudioVersion("ogg123", "--version", ogg123VersionLine, config.ogg123Version); }

void ToolChecks::checkFlacVersion() {
    // FLAC is offered when flac is installed; a server without it still
    // writes the other formats.
    config.flacVersion = "";
    // A missing flac ends the check with an empty version and a log entry instead of an exception,
    // unlike the other audio tools.
    if (!exists(config.getActiveValue("flacPath"))) {
        log.log(2, scratch.append("flac (")->append(config.getActiveValue("flacPath"))->append(") not found: no FLAC decoding"));
        return;
    }
    checkAudioVersion("flac", "--version", flacVersionLine, config.flacVersion);
}

void ToolChecks::checkSoxVersion() { checkAudioVersion("sox", "-h", soxVersionLine, config.soxVersion); }

void ToolChecks::checkOgg123Release() {
    // Works on the text checkOgg123Version() stored, so it must run after it. "from vorbis-tools
    // 1.0rc3" is refused, "from vorbis-tools 1.0" passes.
    if (config.ogg123Version.indexOf("1.0rc") >= 0)
        throw new Exception(scratch.append("ogg123 ")->append(config.ogg123Version)->append(" does not work with Pyrelle. Get 1.0!"),
                            scratch.append("/config/error/ogg123.html"));
}

void ToolChecks::checkGracetime() {
    ToolQuery p("cdrecord", config.getToolPath("cdrecord").cstr(), errorHint("cdrecord").cstr());
    p.addArg("-help");
    p.start();
    // Searches the help text for the option and sets the item to "2" only if it is there;
    // otherwise the item is left alone. The loop does not stop at a match, so the output is read
    // to its end.
    bool offered = false;
    while (const char* line = p.readLine())
        if (strstr(line, "gracetime=#")) offered = true;
    p.getResult();
    if (offered) config.setFileValueFromText(config.itemIndex("gracetime"), "2");
}

void ToolChecks::prepareRawDevices() {
    // Simulation leaves before any device file is tested or handed to the helper.
    if (config.getActiveBoolean("simulation")) return;
    for (int i = 0; i < table.getDeviceCount(); i++) {
        const String& device = table.getDevice(i).rawDevice;
        if (!exists(device))
            throw new Exception(scratch.append("The raw device ")->append(device)->append(" does not exist!"));
        {
            // The helper's arguments are fixed words and the device path as
            // one argument; nothing passes through a shell.
            Process lift(config.getActiveValue("rootGatePath").cstr());
            // For /dev/sr0 and uid 501 the helper is started with the three arguments
            // "-prepareDevice", "dev=/dev/sr0" and "uid=501".
            lift.addArg("-prepareDevice");
            lift.addArg(scratch.append("dev=")->append(device));
            lift.addArg(scratch.append("uid=")->append(config.getUid()));
            lift.run();
        }
        // The outcome of the helper's run is not examined; this test decides whether the device
        // can be used. access() judges by the real user id of the process.
        if (access(device.cstr(), R_OK | W_OK) != 0)
            throw new Exception(scratch.append("Cannot read and/or write the raw device ")->append(device)->append("!"),
                                scratch.append("Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>$ chown ")
                                    ->append(config.getUser())->append(" ")->append(device)->append("\n$ chmod u+rw ")->append(device)
                                    ->append("</pre></td></tr></table>"));
    }
}

void ToolChecks::checkPermissions() {
    int uid = config.getUid(), gid = config.getGid();
    const String& user = config.getUser();
    const String& group = config.getGroup();
    const String& configPath = config.getConfigPath();
    // The slash is removed because stat() fails on a regular file whose path ends in one.
    String accounts = withoutTrailingSlash(config.getAccountsPath());
    if (!isReadWritable(accounts.cstr(), uid, gid, 1024))
        throw new Exception(scratch.append("The accountsFile ")->append(accounts)->append(" is not read and writable by user ")
                                ->append(user)->append(" / ")->append(group)->append("."),
                            scratch.append("Try\n<ul>\n<li>run<br>[chown ")->append(user)->append(" ")->append(accounts)
                                ->append("]</li></ul>"));
    String logDir = withoutTrailingSlash(config.getActiveValue("logDir"));
    if (!isReadWritable(logDir.cstr(), uid, gid, 1024))
        throw new Exception(tmpf("logDir %s or a file below it is not read and writable by user %s / group %s.", logDir.cstr(),
                                 user.cstr(), group.cstr()),
                            tmpf("Try one of\n<ul>\n<li>change <b>logDir</b> in %s</li>\n<li>run<br>[chown %s %s -R]</li></ul>",
                                 configPath.cstr(), user.cstr(), logDir.cstr()));
    String spoolDir = withoutTrailingSlash(config.getActiveValue("spoolDir"));
    // The spool directory is held to a different rule from the log directory: everything in it
    // must belong to the user, and the mode bits are not looked at.
    if (!isOwnedBy(spoolDir.cstr(), uid))
        throw new Exception(tmpf("spoolDir %s or a file below it is not owned by user %s.", spoolDir.cstr(), user.cstr()),
                            tmpf("Try one of\n<ul>\n<li>change <b>spoolDir</b> in %s</li>\n<li>run<br>[chown %s %s -R]</li></ul>",
                                 configPath.cstr(), user.cstr(), spoolDir.cstr()));
}

// Judges by mode bits for the given uid and gid, not by trying to open the file. Only one class
// counts, as in the kernel: the owner's bits if the uid matches, else the group's, else those of
// others. A file of mode 0640 thus passes for its owner and fails for a group member, who would
// need write permission too.
bool ToolChecks::isReadWritable(const char* path, int uid, int gid, int depth) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    mode_t need;
    if ((int)st.st_uid == uid)
        need = S_IRUSR | S_IWUSR;
    else if ((int)st.st_gid == gid)
        need = S_IRGRP | S_IWGRP;
    else
        need = S_IROTH | S_IWOTH;
    if ((st.st_mode & need) != need) return false;
    // stat() follows links, so a link to a parent directory leads back up the tree; depth bounds
    // that recursion. A directory reached at depth 0 is accepted without a look inside.
    if (!S_ISDIR(st.st_mode) || depth < 1) return true;
    return everyEntry(path, [&](const char* child) { return isReadWritable(child, uid, gid, depth - 1); });
}

bool ToolChecks::isOwnedBy(const char* path, int uid) {
    struct stat st;
    // lstat() judges a symbolic link itself and not its target. A link is therefore never entered
    // as a directory, which is why this recursion needs no depth limit.
    if (lstat(path, &st) != 0 || (int)st.st_uid != uid) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    return everyEntry(path, [&](const char* child) { return isOwnedBy(child, uid); });
}

}  // namespace pyrelle
