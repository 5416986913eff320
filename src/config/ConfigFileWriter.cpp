// The configuration body written into a new main file (text mode) or shown
// as a page (HTML mode), and the sample greeting and waitForCD files.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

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
    line("CDwriters", writerDevArgs.length() > 0 ? writerDevArgs.cstr() : "auto");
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
    itemLineOut("flacPath");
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

void Config::createSampleFile(const String& path, const char* text, bool namesItself) {
    String content(text);
    if (namesItself) content.append("This is the contents of ")->append(path)->append(".\n");
    if (!writeFileAtomically(path.cstr(), content.cstr(), content.length(), 0644))
        throw new Exception(scratch.append("Cannot create ")->append(path));
}

void Config::createGreetingFile() {
    createSampleFile(greetingPath, "Welcome to Pyrelle.\n\n", true);
}

void Config::createWaitForCDFile() {
    // Shown to every user at every burn: it names the medium asked for, and
    // not the file it comes from.
    createSampleFile(waitForCDPath,
                     "The writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
                     "Please insert a $medium and wait until it is ejected!\n",
                     false);
}

namespace {

// Start of the first line whose key (its text up to the first blank, tab or
// "=") equals key without regard to case; npos when there is none.
size_t findKeyLine(const std::string& text, const char* key) {
    size_t keyLength = strlen(key);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find_first_of(" \t=\n", start);
        if (end == std::string::npos) end = text.size();
        if (end - start == keyLength && strncasecmp(text.c_str() + start, key, keyLength) == 0) return start;
        size_t next = text.find('\n', start);
        if (next == std::string::npos) break;
        start = next + 1;
    }
    return std::string::npos;
}

// Replaces the text of the line starting at start, not its line feed.
void replaceLine(std::string& text, size_t start, const char* line) {
    size_t end = text.find('\n', start);
    text.replace(start, end - start, line);
}

// Whether the line starting at start already gives the item its file value,
// read as the reader reads it: such a line stays as it is written, so a form
// saved unchanged leaves the file as it was.
bool lineHolds(const std::string& text, size_t start, const ConfigItem& item) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    size_t value = line.find_first_not_of(" \t=", line.find_first_of(" \t="));
    line = value == std::string::npos ? "" : line.substr(value);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::unique_ptr<ConfigItem> probe(item.isBoolean()   ? new ConfigItem("probe", false)
                                      : item.isInteger() ? new ConfigItem("probe", (int32_t)0)
                                                         : new ConfigItem("probe", ""));
    try {
        probe->setFromText(probe->fileValue, line.c_str());
    } catch (Exception* e) {
        delete e;
        return false;
    }
    return item.sameValue(probe->fileValue, item.fileValue);
}

}  // namespace

void Config::saveConfigFile() {
    FILE* in = fopen(configPath.cstr(), "re");
    if (!in) throw new Exception(scratch.append("Cannot open ")->append(configPath));
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
    fclose(in);
    if (text.empty() || text.back() != '\n') text += '\n';

    for (int i = 0; i < count; i++) {
        const String& name = items[i]->name;
        // gracetime follows the installed cdrecord; the password never goes to a file.
        if (name.equals("gracetime") || name.equals("password")) continue;
        String* lineText = itemLine(i);
        std::string line = lineText->cstr();
        delete lineText;
        size_t at = findKeyLine(text, name.cstr());
        if (at != std::string::npos && lineHolds(text, at, *items[i])) {
            continue;
        } else if (at != std::string::npos && !name.startsWith("device.")) {
            replaceLine(text, at, line.c_str());
        } else if (at != std::string::npos) {
            // Drive speeds move to the end; a speed of 0 is kept only for
            // reading CDs, elsewhere it just means "not supported".
            size_t end = text.find('\n', at);
            text.erase(at, end + 1 - at);
            bool zero = line.size() >= 2 && line.compare(line.size() - 2, 2, "=0") == 0;
            bool cdZero = line.size() >= 5 && line.compare(line.size() - 5, 5, ".CD=0") == 0;
            if (!zero || cdZero) text += line + "\n";
        } else if (!isDefault(i)) {
            String commented("#");
            commented.append(name);
            size_t hashed = findKeyLine(text, commented.cstr());
            if (hashed != std::string::npos)
                replaceLine(text, hashed, line.c_str());
            else
                text += line + "\n";
        }
    }

    // Keep the file's mode and owner; write beside it and rename, so that a
    // crash never leaves half a configuration.
    struct stat st;
    int mode = 0644, fileUid = -1, fileGid = -1;
    if (stat(configPath.cstr(), &st) == 0) {
        mode = (int)(st.st_mode & 07777);
        if (geteuid() == 0) {
            fileUid = (int)st.st_uid;
            fileGid = (int)st.st_gid;
        }
    }
    if (!writeFileAtomically(configPath.cstr(), text.data(), (int64_t)text.size(), mode, fileUid, fileGid))
        throw new Exception(scratch.append("Cannot write ")->append(configPath));
}

}  // namespace pyrelle
