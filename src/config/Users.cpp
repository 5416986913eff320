// Users and groups from the system files, the administrator password file
// and the ownership of the server's own files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/FileUtils.h"
#include "base/RandomPassword.h"
#include "config/Config.h"
#include "config/InstallSettings.h"
#include "log/Log.h"

namespace pyrelle {

const char* Config::passwdFile = "/etc/passwd";
const char* Config::groupFile = "/etc/group";

void Config::setUserFiles(const char* passwdPath, const char* groupPath) {
    passwdFile = passwdPath;
    groupFile = groupPath;
}

namespace {

// Field n (from 0) of a ":"-separated line, copied into out; false when the
// line has fewer fields. Empty fields count, so no tokenizer is used.
bool field(const char* line, int n, char* out, size_t size) {
    const char* start = line;
    for (int i = 0; i < n; i++) {
        start = strchr(start, ':');
        if (!start) return false;
        start++;
    }
    size_t len = strcspn(start, ":\n");
    if (len >= size) len = size - 1;
    memcpy(out, start, len);
    out[len] = '\0';
    return true;
}

// Field `want` of the first line of file whose field `match` equals value.
bool lookup(const char* file, int match, const char* value, int want, char* out, size_t size) {
    FILE* in = fopen(file, "re");
    if (!in) return false;
    char line[1024];
    char key[1024];
    bool found = false;
    while (!found && fgets(line, sizeof line, in)) {
        if (field(line, match, key, sizeof key) && strcmp(key, value) == 0)
            found = field(line, want, out, size);
    }
    fclose(in);
    return found;
}

}  // namespace

int Config::userId(const char* name) const {
    char id[1024];
    if (!lookup(passwdFile, 0, name, 2, id, sizeof id))
        throw new Exception(scratch.append("Unknown user: ")->append(name));
    return ConfigItem::parseItemInteger(id);
}

String Config::userName(int id) const {
    char number[16], name[1024];
    snprintf(number, sizeof number, "%d", id);
    if (lookup(passwdFile, 2, number, 0, name, sizeof name)) return String(name);
    return String(number);
}

int Config::groupId(const char* name) const {
    char id[1024];
    if (!lookup(groupFile, 0, name, 2, id, sizeof id))
        throw new Exception(scratch.append("Unknown group: ")->append(name));
    return ConfigItem::parseItemInteger(id);
}

String Config::groupName(int id) const {
    char number[16], name[1024];
    snprintf(number, sizeof number, "%d", id);
    if (lookup(groupFile, 2, number, 0, name, sizeof name)) return String(name);
    return String(number);
}

// Only root can give a file away; anyone else keeps the owner it gets.
int Config::ownerUid() const { return geteuid() == 0 ? uid : -1; }
int Config::ownerGid() const { return geteuid() == 0 ? gid : -1; }

String Config::readPassword() const {
    FILE* in = fopen(passwordPath.cstr(), "re");
    if (!in) return String(installDefaultPassword);
    StringBuffer text(16);
    int c;
    while ((c = getc(in)) != EOF && c >= 32) text.append((char)c);
    fclose(in);
    return String(text);
}

void Config::writePassword(const char* text) {
    if (!writeFileAtomically(passwordPath.cstr(), text, (int64_t)strlen(text), 0600, ownerUid(), ownerGid()))
        throw new Exception(scratch.append("Cannot write password to ")->append(passwordPath));
}

void Config::replaceDefaultPassword() {
    if (!readPassword().equals(installDefaultPassword)) return;
    char password[9];
    try {
        randomPassword(password);
        writePassword(password);
        log.log(2, scratch.append("Config: new administrator password stored in ")->append(passwordPath));
    } catch (Exception* e) {
        // The server still runs; the editor then knows only the default.
        log.log(1, scratch.append(e->message));
        delete e;
    }
}

void Config::chownLogFiles() {
    const String& dir = getActiveValue("logDir");
    for (const char* name : {"connects", "log"}) {
        String path(dir);
        path.append("/")->append(name);
        if (chown(path.cstr(), uid, gid) != 0)
            log.log(2, scratch.append("Config::chownLogFiles: cannot chown ")->append(path));
    }
}

}  // namespace pyrelle
