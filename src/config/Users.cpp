// Users and groups from the system files, the administrator password file
// and the ownership of the server's own files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

String Config::chownLogFiles() {
    String notes;
    // Only root can give a file away; as anyone else there is nothing to do.
    if (geteuid() != 0) return notes;
    String dir(getActiveValue("logDir"));
    // A trailing "/" would make the lookup follow a link after all.
    int32_t n = dir.length();
    while (n > 1 && dir.charAt(n - 1) == '/') n--;
    String* cut = dir.substring(0, n);
    dir = *cut;
    delete cut;

    int dfd = open(dir.cstr(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        if (errno == ENOENT) return notes;  // the reload's checks report it
        throw new Exception(scratch.append("logDir ")->append(dir)->append(" is refused: ")
                                ->append(errno == ELOOP || errno == ENOTDIR ? "not a directory but a symbolic link or a file"
                                                                            : strerror(errno)));
    }
    struct stat st;
    const char* why = nullptr;
    if (fstat(dfd, &st) != 0)
        why = strerror(errno);
    else if (st.st_uid != 0 && st.st_uid != (uid_t)uid)
        why = "it belongs neither to the server's user nor to root";
    else if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != (gid_t)gid))
        why = "users other than the server's may write to it";
    if (why) {
        close(dfd);
        throw new Exception(scratch.append("logDir ")->append(dir)->append(" is refused: ")->append(why));
    }
    for (const char* name : {"connects", "log"}) {
        // O_PATH: the file is named, not opened, so a device file placed
        // there does nothing; a link is seen as the link itself.
        int fd = openat(dfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // made later by the server's user
        struct stat file;
        const char* skip = nullptr;
        if (fstat(fd, &file) != 0)
            skip = strerror(errno);
        else if (S_ISLNK(file.st_mode))
            skip = "a symbolic link is not followed";
        else if (!S_ISREG(file.st_mode))
            skip = "not a regular file";
        else if (file.st_nlink != 1)
            skip = "a file with more than one name (a hard link)";
        else if (fchownat(fd, "", (uid_t)uid, (gid_t)gid, AT_EMPTY_PATH) != 0)
            skip = strerror(errno);
        close(fd);
        if (skip) {
            if (notes.length() > 0) notes.append("; ");
            notes.append("Config::chownLogFiles: ")->append(dir)->append("/")->append(name)->append(" left alone: ")
                ->append(skip);
        }
    }
    close(dfd);
    return notes;
}

}  // namespace pyrelle
