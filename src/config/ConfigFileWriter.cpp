// The configuration body written into a new main file (text mode) or shown
// as a page (HTML mode), and the sample greeting and waitForCD files.
#include <cstring>

#include "base/Exception.h"
#include "base/FileUtils.h"
#include "config/Config.h"

namespace pyrelle {

void Config::section(const char* title) {
    if (htmlMode)
        out.append("<h2>")->append(title)->append("</h2>\n");
    else
        out.append("\n")->append(title)->append("\n\n");
}

void Config::line(const char* key, const char* text) {
    out.append(key)->append(htmlMode ? " = " : "=")->append(text)->append(htmlMode ? "<br>\n" : "\n");
}

void Config::line(const char* key, int32_t number) {
    out.append(key)->append(htmlMode ? " = " : "=")->append(number)->append(htmlMode ? "<br>\n" : "\n");
}

void Config::line(const char* key, bool value) { line(key, value ? "on" : "off"); }

void Config::itemLineOut(const char* key) {
    const ConfigItem* item = items[itemIndex(key)];
    if (item->isBoolean())
        line(key, ConfigItem::booleanOf(item->activeValue));
    else if (item->isInteger())
        line(key, ConfigItem::intOf(item->activeValue));
    else
        line(key, ConfigItem::stringOf(item->activeValue));
}

void Config::writeConfigBody() {
    section("# 1. Features");
    itemLineOut("audioCDSupport");
    itemLineOut("burnProof");
    itemLineOut("cdrdao");
    itemLineOut("copySupport");
    line("imageOnTheFly", imageOnTheFly);
    line("laser", laser);
    itemLineOut("MP3decoding");
    itemLineOut("simulation");
    itemLineOut("verify");

    section("# 2. Server");
    if (htmlMode) {
        // The identity is set in the root file only, so the file does not offer it.
        line("group", group);
        line("user", user);
    }
    itemLineOut("portNo");
    line("statusPortNo", (int32_t)statusPortNo);
    itemLineOut("maxOpenConnections");

    section("# 3. Directories");
    itemLineOut("exportDir");
    line("homeDir", homeDir);
    itemLineOut("logDir");
    itemLineOut("spoolDir");

    section("# 4. Cache");
    itemLineOut("maxMBytesInSpoolDir");
    itemLineOut("maxMBytesPerSession");
    itemLineOut("maxOpenSessions");
    itemLineOut("reservedMBytes");

    section("# 5. CD-ROM(s) and CD-writer(s)");
    String writers;
    for (int i = 0; i < deviceCount; i++) {
        if (i > 0) writers.append(";");
        writers.append(devices[i].devArg);
    }
    line("CDwriters", deviceCount > 0 ? writers.cstr() : "auto");
    line("defaultSpeed", defaultSpeed);
    line("maxSpeed", maxSpeed);

    section("# 6. Programs");
    line("cdrdaoPath", getToolPath("cdrdao"));
    line("cdrecordPath", getToolPath("cdrecord"));
    if (getActiveBoolean("DVDSupport")) {
        line("dvd+rw-formatPath", getToolPath("dvd+rw-format"));
        line("dvd+rw-mediainfoPath", getToolPath("dvd+rw-mediainfo"));
        line("growisofsPath", getToolPath("growisofs"));
    }
    itemLineOut("mkisofsPath");
    itemLineOut("mpg123Path");
    itemLineOut("ogg123Path");
    itemLineOut("soxPath");

    section("# 7. Options");
    itemLineOut("anonymousUse");
    line("cdrecordArgs", cdrecordArgs);
    line("#debug", "Process,Server::noDisc()");
    line("#defaultFilesDir", "/etc/Pyrelle/default_files");
    itemLineOut("ejectOnDone");
    itemLineOut("ejectOnReservation");
    if (eMailOnErrorSet)
        line("eMailOnError", eMailOnError);
    else
        line("#eMailOnError", "root@localhost");
    itemLineOut("logLevel");
    itemLineOut("logoURL");
    line("maxCopies", maxCopies);
    line("organization", organization);
    line("removeSessions", removeSessions);
    itemLineOut("showUsers");
    line("waitForCD", waitForCD);
}

void Config::createConfigFile() {
    htmlMode = false;
    out = "# Configuration of Pyrelle\n";
    out.append("# See config.html for details\n\n");
    writeConfigBody();
    // Written beside and renamed into place: a crash leaves no half file,
    // which the next start would read as a short configuration.
    bool ok = writeFileAtomically(configPath.cstr(), out.cstr(), out.length(), 0644, ownerUid(), ownerGid());
    out = "";
    if (!ok) throw new Exception(scratch.append("Cannot create configFile ")->append(configPath));
}

void Config::createSampleFile(const String& path, const char* text) {
    String content(text);
    content.append("This is the contents of ")->append(path)->append(".\n");
    if (!writeFileAtomically(path.cstr(), content.cstr(), content.length(), 0644))
        throw new Exception(scratch.append("Cannot create ")->append(path));
}

void Config::createGreetingFile() {
    createSampleFile(greetingPath, "Welcome to Pyrelle.\n\n");
}

void Config::createWaitForCDFile() {
    createSampleFile(waitForCDPath,
                     "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
                     "Please insert a CD-R(W) and wait until it is ejected!\n"
                     "\n");
}

}  // namespace pyrelle
