#include "recording/MkisofsArgs.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "tools/Process.h"

namespace pyrelle {

static std::string withoutTrailingSlashes(const char* path) {
    std::string s(path);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

static std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

void MkisofsArgs::append(Process& p, const ImageRequest& r) {
    p.addArgs(r.mkisofsArgs.cstr());

    if (r.bootImage.length() > 0) {
        p.addArg("-eltorito-boot");
        p.addArg("%s", r.bootImage.cstr());
        std::string path = withoutTrailingSlashes((std::string(r.dataDirectory.cstr()) + "/" + r.bootImage.cstr()).c_str());
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            long long size = (long long)st.st_size;
            bool floppy = size == 1228800 || size == 1474560 || size == 2949120;
            if (!floppy) p.addArg(size > 10485759 ? "-hard-disk-boot" : "-no-emul-boot");
        } else {
            p.addArg("-no-emul-boot");
        }
    }

    if (r.hfs) p.addArg("-hfs");
    if (r.joliet) p.addArg("-joliet");
    p.addArg("-follow-links");
    p.addArg("-full-iso9660-filenames");
    if (r.rockRidge) p.addArg("-rational-rock");
    p.addArg("-verbose");
    p.addArg("-gui");

    if (!r.imageOnTheFly) {
        p.addArg("-o");
        p.addArg("%s", r.imageFile.cstr());
    }

    struct tm t;
    localtime_r(&r.now, &t);
    std::string volid;
    if (r.volumeID.length() > 0) {
        volid = r.volumeID.cstr();
    } else {
        char text[80];
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min);
        volid = text;
    }
    if (r.hfs) {
        for (char& c : volid) {
            if (c == ':') c = '_';
        }
    }
    p.addArg("-volid");
    p.addArg("%s", cut(volid, 32).c_str());

    p.addArg("-p");
    p.addArg("%s", cut(r.preparer.cstr(), 128).c_str());

    char stamp[80];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    std::string publisher = std::string(stamp) + ", User: " + r.account.cstr() + ", Org: " + r.organization.cstr();
    p.addArg("-P");
    p.addArg("%s", cut(publisher, 128).c_str());

    if (r.nextWritable > 0 && r.mediumType.startsWith("CD-R")) {
        p.addArg("-C");
        p.addArg("%d,%d", r.lastSessionStart, r.nextWritable);
        if (!r.blankTOC && !r.hideContents) {
            p.addArg("-M");
            p.addArg("%s", r.devArg.cstr());
        }
    }

    std::string files = withoutTrailingSlashes(r.defaultFilesDir.cstr());
    struct stat st;
    if (!files.empty() && stat(files.c_str(), &st) == 0) p.addArg("%s", files.c_str());
    p.addArg(".");
}

bool MkisofsArgs::separateStderr(const ImageRequest& r) {
    return r.imageOnTheFly && r.mediumType.startsWith("CD-R");
}

}  // namespace pyrelle
