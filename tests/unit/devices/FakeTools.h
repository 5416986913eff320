#pragma once
// Small stand-in programs for the cases no real tool can produce. A fake
// answers each argument list from files in its own directory: for the
// arguments "dev=0,0,0 -inq" it prints "<dir>/dev_0_0_0_-inq.out" and exits
// with the number in "<dir>/dev_0_0_0_-inq.rc" (0 when missing). Every call
// is appended to "<dir>/calls".
#include <sys/stat.h>

#include <string>

#include "TestFiles.h"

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

// Configuration lines with which the tool and device checks of a reload
// pass in simulation, every tool a fake below dir answering as a working
// machine would (one CD writer on the bus). The tools that must run as root
// pass only for a server running as root. The lines may stand in the root
// file, so that they leave the line numbers of the main file alone.
inline std::string passingToolLines(const std::string& dir) {
    auto tool = [&](const char* name) { return FakeTool(dir + "/t-" + name, name); };
    FakeTool cdrecord = tool("cdrecord");
    cdrecord.answer("-version", "Cdrecord-Clone 2.01.01a33 (x86_64-pc-linux-gnu)\n");
    cdrecord.answer("-help", "Usage: cdrecord [options] track1...trackn\n\tgracetime=#\tset the grace time\n");
    cdrecord.answer("-scanbus", "scsibus0:\n\t0,0,0\t  0) 'PIONEER ' 'DVD-RW  DVR-111D' '1.23' Removable CD-ROM\n");
    cdrecord.answer("dev=0,0,0 -inq", "Vendor_info    : 'PIONEER '\nIdentification : 'DVD-RW  DVR-111D'\nRevision       : '1.23'\n");
    FakeTool growisofs = tool("growisofs");
    growisofs.answer("-version", "* growisofs by <appro@fy.chalmers.se>, version 7.1,\n");
    FakeTool mkisofs = tool("mkisofs");
    mkisofs.answer("-version", "mkisofs 2.01 (x86_64-pc-linux-gnu)\n");
    FakeTool mpg123 = tool("mpg123");
    mpg123.answer("--longhelp", "High Performance MPEG 1.0/2.0/2.5 Audio Player\nVersion 0.59r (1999/Jun/15)\n");
    FakeTool ogg123 = tool("ogg123");
    ogg123.answer("--version", "ogg123 from vorbis-tools 1.4.2\n");
    FakeTool sox = tool("sox");
    sox.answer("-h", "sox: Version 12.17.9\n");
    return "simulation=on\ncdrecordSimulationPath=" + cdrecord.path + "\ncdrdaoSimulationPath=" + tool("cdrdao").path +
           "\ndvd+rw-formatSimulationPath=" + tool("dvd+rw-format").path +
           "\ndvd+rw-mediainfoSimulationPath=" + tool("dvd+rw-mediainfo").path + "\ngrowisofsSimulationPath=" + growisofs.path +
           "\nmkisofsInternalPath=" + mkisofs.path + "\nmkisofsPath=" + mkisofs.path + "\nmpg123Path=" + mpg123.path +
           "\nogg123Path=" + ogg123.path + "\nsoxPath=" + sox.path + "\nsetSchedulerPath=" + tool("setScheduler").path +
           "\nverifySimulationPath=" + tool("Pyrecheck").path + "\nrootGatePath=" + tool("Pyrelift").path + "\n" +
           // The drive's speed items exist before the reload, so discovery
           // adds none and item indices stay where they were.
           "device.PIONEERDVD-RWDVR-111D-1.CD=16\ndevice.PIONEERDVD-RWDVR-111D-1.CD-R=8\n"
           "device.PIONEERDVD-RWDVR-111D-1.CD-RW=4\ndevice.PIONEERDVD-RWDVR-111D-1.DVD=0\n"
           "device.PIONEERDVD-RWDVR-111D-1.DVD-R=2\ndevice.PIONEERDVD-RWDVR-111D-1.DVD-RW=2\n"
           "device.PIONEERDVD-RWDVR-111D-1.DVD+R=0\ndevice.PIONEERDVD-RWDVR-111D-1.DVD+RW=0\n";
}

}  // namespace pyrelle
