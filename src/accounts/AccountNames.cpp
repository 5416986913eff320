#include "accounts/AccountNames.h"

#include <cstring>

namespace pyrelle {

const char* AccountNames::refusal(const char* name) {
    // Files of the log and home directories, and "unknown", the name of an
    // anonymous connection before it identifies itself.
    static const char* const reserved[] = {"CDinfos", "archive", "bin",      "config", "connects",
                                           "lineStr", "log",     "projects", "root",   "sessions",
                                           "unknown", "vlog"};
    for (const char* r : reserved) {
        if (strcmp(name, r) == 0) return "reserved user name";
    }
    if (strstr(name, ".log") != nullptr || strstr(name, ".vlog") != nullptr) return "reserved user name";
    // "-" separates user and session in a session id; "." and a leading dot
    // name the projects' root or hidden files; a control byte would split a
    // line of the accounts file.
    if (name[0] == '\0' || name[0] == '.' || strlen(name) > (size_t)MAX_LENGTH) return "invalid user name";
    if (strpbrk(name, "-:/\\") != nullptr || strstr(name, "..") != nullptr) return "invalid user name";
    for (const char* p = name; *p != '\0'; p++) {
        if ((unsigned char)*p < 32) return "invalid user name";
    }
    return nullptr;
}

const char* AccountNames::loginRefusal(const char* name) {
    if (name[0] == '\0' || name[0] == '.' || strlen(name) > (size_t)MAX_LOGIN_LENGTH) return "invalid user name";
    if (strpbrk(name, ":/") != nullptr || strstr(name, "..") != nullptr) return "invalid user name";
    for (const char* p = name; *p != '\0'; p++) {
        if ((unsigned char)*p < 32) return "invalid user name";
    }
    return nullptr;
}

}  // namespace pyrelle
