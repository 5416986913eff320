#pragma once
#include "base/String.h"
#include "config/Config.h"

namespace pyrelle {

class DeviceTable;

// The checks a reload runs on the external tools, the server's directories
// and the drives (whose discovery runs among them), on the configuration
// it reads. A failing check throws Exception* with a message and an
// administrator hint; a few findings are warnings (problem level 80). The
// tool versions found are recorded in the configuration.
class ToolChecks : public ReloadChecks {
public:
    ToolChecks(Config& config, DeviceTable& table) : config(config), table(table) {}

    // The drives of the last reload are forgotten; logDir becomes the
    // process runner's.
    void filesRead() override;
    // Every check in the order of a reload; throws on the first failure.
    void check() override { checkToolsAndDevices(); }
    void checkToolsAndDevices();

    // flags: 1 the server keeps its own copy (compared when not simulating;
    // must run as root), 2 a dummy exists for simulation, 4 must run as root.
    void checkTool(const char* tool, int flags);
    void checkInternalCopy(const char* tool);  // differences are level-80 warnings
    void checkRunsAsRoot(const String& path);
    void checkForResMgrPatch(const char* tool);
    void checkCdrecordVersion();
    void checkGrowisofsVersion();
    void checkMkisofsVersion();
    void checkMpg123Version();
    void checkOgg123Version();
    void checkOgg123Release();
    void checkFlacVersion();
    void checkSoxVersion();
    void checkGracetime();
    void prepareRawDevices();
    // The accounts file, logDir and spoolDir for a server not running as root.
    void checkPermissions();
    static bool isReadWritable(const char* path, int uid, int gid, int depth);
    static bool isOwnedBy(const char* path, int uid);

private:
    void runChecks();  // the body of checkToolsAndDevices
    void warn(const String& message, const String& hint);  // logged, problem level 80
    // Runs <tool>Path with option; every line parse accepts sets version.
    void checkAudioVersion(const char* tool, const char* option, bool (*parse)(const char*, String&), String& version);

    Config& config;
    DeviceTable& table;
};

// The pure halves of the tool checks: each reads one output line of a
// tool's version or help text, with no I/O.

// First line of "cdrecord -version" or "mkisofs -version": its first two
// words joined by one blank. False when the line has fewer than two words.
bool twoWordVersion(const char* line, String& version);

// First line of "growisofs -version": the text after "growisofs " at the
// start, or after "version " in a "growisofs by ..." line. False for other lines.
bool growisofsVersionText(const char* line, String& text);

// Major and minor number at the start of that text; the number of them read
// (a version is usable only when 2).
int growisofsVersionNumbers(const String& text, int& major, int& minor);

// One line of "mpg123 --longhelp", "ogg123 --version", "sox -h": true and
// the version when the line has the form that carries it.
bool mpg123VersionLine(const char* line, String& version);
bool ogg123VersionLine(const char* line, String& version);
// "flac 1.4.2" of "flac --version".
bool flacVersionLine(const char* line, String& version);
bool soxVersionLine(const char* line, String& version);

}  // namespace pyrelle
