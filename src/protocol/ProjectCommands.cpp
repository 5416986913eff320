// Projects of logged-in users: a recorded list of command lines in the
// file <homeDir>/<user>/<name>. The server only records them and sends them
// back; the client gives them their meaning.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/FileUtils.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/Server.h"
#include "store/Store.h"

namespace pyrelle {

namespace {

std::string projectDir(const String& user) {
    std::string dir(config.getHomeDir().cstr());
    dir += '/';
    dir += user.cstr();
    return dir;
}

// The user text comes from the client for an anonymous connection: a ".."
// component would lead out of the home directory.
bool userFitsPath(const String& user) {
    try {
        Server::checkPath(user.cstr());
    } catch (Exception* e) {
        delete e;
        return false;
    }
    return true;
}

}  // namespace

void Server::closeProjectFile() {
    if (projectFile != nullptr) {
        fclose(projectFile);
        projectFile = nullptr;
    }
}

void Server::cmdSaveProject(int, char** argv) {
    requireLogin();
    checkPath(argv[1]);
    closeProjectFile();
    std::string path = projectDir(user) + "/" + argv[1];
    FILE* f = nullptr;
    if (userFitsPath(user)) {
        makeParentDirs(path.c_str());
        f = fopen(path.c_str(), "we");
    }
    if (f == nullptr) throw new Exception(scratch.append("Cannot open ")->append(path.c_str()));
    projectFile = f;
    log.logf3("project %s started", path.c_str());
    ok("%s", "");
}

void Server::cmdLoadProject(int, char** argv) {
    requireLogin();
    checkPath(argv[1]);
    closeProjectFile();
    std::string path = projectDir(user) + "/" + argv[1];
    FILE* f = userFitsPath(user) ? fopen(path.c_str(), "re") : nullptr;
    if (f == nullptr) throw new Exception(scratch.append("Cannot open ")->append(path.c_str()));
    char line[LINE_SIZE];
    while (fgets(line, sizeof line, f) != nullptr) toClient("HINT", "%s", line);
    fclose(f);
    ok("%s", "");
}

void Server::cmdListProjects(int, char**) {
    String owner = userText();
    std::string dirPath = projectDir(owner);
    DIR* dir = userFitsPath(owner) ? opendir(dirPath.c_str()) : nullptr;
    if (dir == nullptr) {
        throw new Exception(scratch.append("Cannot open the directory ")->append(dirPath.c_str()));
    }
    // Closed however the listing ends: the session lookup may throw.
    std::unique_ptr<DIR, int (*)(DIR*)> open(dir, closedir);
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        int32_t files = 0, tracks = 0, kBytes = 0;
        if (store != nullptr) store->getSessionInfo(owner.cstr(), name, files, tracks, kBytes);
        struct stat st;
        std::string path = dirPath + "/" + name;
        long long modified = stat(path.c_str(), &st) == 0 ? (long long)st.st_mtime : 0;
        toClient("HINT", "%s %d %d %d %d", encodeName(name).c_str(), files, tracks, kBytes, (int)modified);
    }
    open.reset();
    ok("%s", "");
}

}  // namespace pyrelle
