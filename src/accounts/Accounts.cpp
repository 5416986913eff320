#include "accounts/Accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accounts/PasswordHash.h"
#include "base/Exception.h"
#include "base/FileUtils.h"
#include "config/Config.h"
#include "log/Log.h"

namespace pyrelle {

Accounts* accounts = nullptr;

namespace {

const int kLineSize = 1024;

std::string accountsPath() { return std::string(config.getAccountsPath().cstr()); }

// No field may hold the separator.
std::string cleaned(const char* text) {
    std::string s(text != nullptr ? text : "");
    for (char& c : s)
        if (c == ':') c = '_';
    return s;
}

// A line feed (or any control byte) in a field would split the line or join
// it with the next one, so such a field is never written.
void refuseControlBytes(const std::string& field) {
    for (unsigned char c : field)
        if (c < 32) throw new Exception("Accounts: control character in account data.");
}

// Splits a read line into name, hash and e-mail; true only when all three
// are present and non-empty. The e-mail runs to the next ":" or line feed.
bool splitLine(const char* line, std::string& name, std::string& hash, std::string& eMail) {
    const char* c1 = strchr(line, ':');
    if (c1 == nullptr || c1 == line) return false;
    const char* c2 = strchr(c1 + 1, ':');
    if (c2 == nullptr || c2 == c1 + 1) return false;
    size_t mailLength = strcspn(c2 + 1, ":\n");
    if (mailLength == 0) return false;
    name.assign(line, c1 - line);
    hash.assign(c1 + 1, c2 - c1 - 1);
    eMail.assign(c2 + 1, mailLength);
    return true;
}

void copyCut(char* out, const std::string& text, int size) {
    size_t n = text.size() < (size_t)(size - 1) ? text.size() : (size_t)(size - 1);
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The file a rename must replace: the target of a symbolic link, so that the
// link stays a link.
std::string resolved(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string r(real);
    ::free(real);
    return r;
}

}  // namespace

void Accounts::getByID(const char* name, char* passwordOut, char* eMailOut, int size) {
    if (size < 20) throw new Exception("Accounts::getByID: size = %d.", size);
    passwordOut[0] = '\0';
    eMailOut[0] = '\0';
    std::string key = cleaned(name);
    std::string path = accountsPath();
    FILE* in = fopen(path.c_str(), "re");
    if (in == nullptr) throw new Exception("Cannot open %s.", path.c_str());
    char* line = nullptr;
    size_t capacity = 0;
    std::string n, hash, eMail;
    while (getline(&line, &capacity, in) >= 0) {
        // Only the first 1023 characters of a line count; the rest must not
        // be read as a line of its own, or a long name could forge an account.
        if (strlen(line) > (size_t)kLineSize - 1) line[kLineSize - 1] = '\0';
        if (!splitLine(line, n, hash, eMail) || n != key) continue;
        copyCut(passwordOut, hash, size);
        copyCut(eMailOut, eMail, size);
        break;
    }
    ::free(line);
    fclose(in);
}

void Accounts::addAccount(const char* name, const char* passwordHash, const char* eMail) {
    std::lock_guard<std::mutex> guard(lock);
    std::string n = cleaned(name), hash = cleaned(passwordHash), mail = cleaned(eMail);
    refuseControlBytes(n);
    refuseControlBytes(hash);
    refuseControlBytes(mail);

    char password[kLineSize], address[kLineSize];
    getByID(n.c_str(), password, address, kLineSize);
    if (password[0] != '\0') throw new Exception("ID already in use.");

    std::string path = accountsPath();
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw new Exception("Cannot write to the accounts file.");
    std::string line = n + ":" + hash + ":" + mail + "\n";
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    // A hand-edited file may lack its final line feed; the new line must not
    // be glued to the last account.
    char last = '\n';
    if (ok && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) ok = false;
    if (last != '\n') line.insert(0, "\n");
    if (ok && writeAll(fd, line.data(), line.size()) != line.size()) {
        // Take back a partial line, which would join the next one.
        int rc = ftruncate(fd, st.st_size);
        (void)rc;
        ok = false;
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) throw new Exception("Cannot write to the accounts file.");
}

void Accounts::checkPassword(const char* name, const char* passwordHash) {
    std::lock_guard<std::mutex> guard(lock);
    char password[kLineSize], address[kLineSize];
    getByID(name, password, address, kLineSize);
    if (password[0] == '\0') throw new Exception("Unknown user.");
    if (cleaned(passwordHash) != password) throw new Exception("Invalid password.");
}

void Accounts::login(const char* name, const char* typedPassword) {
    std::lock_guard<std::mutex> guard(lock);
    std::string n = cleaned(name);
    char password[kLineSize], address[kLineSize];
    getByID(n.c_str(), password, address, kLineSize);
    if (password[0] == '\0') throw new Exception("Unknown user.");
    if (!passwordMatches(typedPassword, password)) throw new Exception("Invalid password.");
    if (isCurrentPasswordHash(password)) return;
    try {
        refuseControlBytes(n);
        String* hash = newPasswordHash(typedPassword);
        std::string line = n + ":" + hash->cstr() + ":" + address + "\n";
        delete hash;
        replaceLines(n.c_str(), line.c_str());
        log.log(3, scratch.append("Accounts::login: password hash of ")->append(n.c_str())->append(" upgraded"));
    } catch (Exception* e) {
        log.log(1, scratch.append("Accounts::login: cannot upgrade the password hash: ")->append(e->message));
        delete e;
    }
}

void Accounts::changePassword(const char* name, const char* newPasswordHash) {
    std::lock_guard<std::mutex> guard(lock);
    std::string n = cleaned(name), hash = cleaned(newPasswordHash);
    refuseControlBytes(n);
    refuseControlBytes(hash);
    char password[kLineSize], address[kLineSize];
    getByID(n.c_str(), password, address, kLineSize);
    std::string line = n + ":" + hash + ":" + address + "\n";
    replaceLines(n.c_str(), line.c_str());
}

void Accounts::removeAccount(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    std::string n = cleaned(name);
    refuseControlBytes(n);
    replaceLines(n.c_str(), "");
}

// Replaces every line that starts with "name:" by replacement (which ends
// with a line feed or is empty) and puts the new text in place of the file.
void Accounts::replaceLines(const char* cleanName, const char* replacement) {
    std::string path = accountsPath();
    std::string key = std::string(cleanName) + ":";
    std::string with(replacement);

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw new Exception(scratch.append("Cannot open ")->append(path.c_str()));
    struct stat st;
    std::string text;
    bool ok = fstat(fd, &st) == 0;
    char piece[16384];
    while (ok) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(piece, (size_t)n);
    }
    ::close(fd);
    if (!ok) throw new Exception(scratch.append("Cannot open ")->append(path.c_str()));

    size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
        if (at != 0 && text[at - 1] != '\n') {
            at++;
            continue;
        }
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        text.replace(at, end - at, with);
        // Go on right behind the replacement: after a removal the next line
        // starts here and may carry the same name.
        at += with.size();
    }

    // A new file renamed into place: a crash or a full disk never leaves a
    // half-written accounts file, and readers see the old or the new one.
    std::string target = resolved(path);
    if (writeFileAtomically(target.c_str(), text.data(), (int64_t)text.size(),
                            (int)(st.st_mode & 07777), (int)st.st_uid, (int)st.st_gid))
        return;
    int err = errno;
    if (err != EACCES && err != EPERM)
        throw new Exception(scratch.append("Cannot write ")->append(path.c_str()));

    // The directory is not ours or the owner cannot be kept (the server may
    // own only the file): rewrite it in place rather than fail the command.
    log.log(1, scratch.append("Accounts::replaceLines: cannot replace ")
                   ->append(target.c_str())
                   ->append(" by rename, errno = ")
                   ->append(err)
                   ->append(", rewriting it in place"));
    fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw new Exception(scratch.append("Cannot write ")->append(path.c_str()));
    ok = writeAll(fd, text.data(), text.size()) == text.size();
    if (::close(fd) != 0) ok = false;
    if (!ok) throw new Exception(scratch.append("Cannot write ")->append(path.c_str()));
}

}  // namespace pyrelle
