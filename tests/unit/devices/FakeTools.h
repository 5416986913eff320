#pragma once
// Small stand-in programs for the cases no real tool can produce. A fake
// answers each argument list from files in its own directory: for the
// arguments "dev=0,0,0 -inq" it prints "<dir>/dev_0_0_0_-inq.out" and exits
// with the number in "<dir>/dev_0_0_0_-inq.rc" (0 when missing). Every call
// is appended to "<dir>/calls".
#include <sys/stat.h>

#include <string>

#include "ConfigTestSupport.h"

namespace pyrelle {

class FakeTool {
public:
    FakeTool() = default;
    // Makes dir and the program dir + "/" + name.
    FakeTool(const std::string& dir, const std::string& name) : dir(dir), path(dir + "/" + name) {
        mkdir(dir.c_str(), 0755);
        writeText(path,
                  "#!/bin/sh\n"
                  "d='" + dir + "'\n"
                  "echo \"$*\" >> \"$d/calls\"\n"
                  "key=$(printf '%s' \"$*\" | tr ' /:,=' '_____')\n"
                  "[ -f \"$d/$key.out\" ] && cat \"$d/$key.out\"\n"
                  "[ -f \"$d/$key.rc\" ] && exit $(cat \"$d/$key.rc\")\n"
                  "exit 0\n");
        chmod(path.c_str(), 0755);
    }

    // What the fake prints (and its exit status) for the arguments args.
    void answer(const std::string& args, const std::string& output, int status = 0) const {
        std::string key = args;
        for (char& c : key)
            if (c == ' ' || c == '/' || c == ':' || c == ',' || c == '=') c = '_';
        writeText(dir + "/" + key + ".out", output);
        writeText(dir + "/" + key + ".rc", std::to_string(status) + "\n");
    }

    std::string calls() const { return readText(dir + "/calls"); }

    std::string dir;
    std::string path;
};

}  // namespace pyrelle
