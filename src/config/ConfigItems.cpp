// The built-in item table: key, type, default and the section of the
// generated configuration file (0: not written there).
#include "config/Config.h"

namespace pyrelle {

namespace {

enum Kind { B, I, S, HTTP_DIR };

// One row of the table. Only the default that fits the kind is read: number for B and I, text for
// S and HTTP_DIR, so those two need a text that is not null.
struct Builtin {
    const char* name;
    Kind kind;
    int32_t number;  // Boolean (0/1) or Integer default
    const char* text;  // String default
    int section;
};

// Names must differ by more than case and hold no blank, tab or "=", because saveConfigFile finds
// a key's line without regard to case and ends the key at those characters. Other methods look
// items up by these names, so a renamed row needs the same change there. The section is only
// stored with the item: writeConfigBody names the keys it prints, and a new row does not appear in
// a generated file by itself.
const Builtin builtins[] = {
    {"anonymousUse", B, 1, nullptr, 7},
    {"ATAPIRawDeviceSupport", B, 0, nullptr, 0},
    {"audioCDSupport", B, 1, nullptr, 1},
    {"burnProof", B, 0, nullptr, 1},
    {"cdrdao", B, 1, nullptr, 1},
    {"cdrdaoArgs", S, 0, "--source-driver generic-mmc-raw --driver generic-mmc", 0},
    {"cdrdaoInternalPath", S, 0, "/home/Pyrelle/bin/cdrdao", 0},
    {"cdrdaoPath", S, 0, "", 6},
    {"cdrdaoSimulationPath", S, 0, "/home/Pyrelle/bin/cdrdao-dummy", 0},
    {"cdrecordInternalPath", S, 0, "/home/Pyrelle/bin/cdrecord", 0},
    {"cdrecordPath", S, 0, "", 6},
    {"cdrecordSimulationPath", S, 0, "/home/Pyrelle/bin/cdrecord-dummy", 0},
    {"copySupport", B, 1, nullptr, 1},
    {"debug", S, 0, "", 7},
    {"dvd+rw-formatPath", S, 0, "/usr/bin/dvd+rw-format", 6},
    {"dvd+rw-formatSimulationPath", S, 0, "/home/Pyrelle/bin/dvd+rw-format-dummy", 0},
    {"dvd+rw-mediainfoPath", S, 0, "/usr/bin/dvd+rw-mediainfo", 6},
    {"dvd+rw-mediainfoSimulationPath", S, 0, "/home/Pyrelle/bin/dvd+rw-mediainfo-dummy", 0},
    {"DVDSupport", B, 1, nullptr, 6},
    {"ejectOnDone", B, 1, nullptr, 7},
    {"ejectOnReservation", B, 1, nullptr, 7},
    {"exportArchive", B, 1, nullptr, 0},
    {"exportDir", S, 0, "/etc/Pyrelle/export", 3},
    {"flacPath", S, 0, "/usr/bin/flac", 6},
    {"gracetime", I, 9, nullptr, 0},
    {"growisofsPath", S, 0, "/usr/bin/growisofs", 6},
    {"growisofsSimulationPath", S, 0, "/home/Pyrelle/bin/growisofs-dummy", 0},
    {"httpDir", HTTP_DIR, 0, "http", 0},
    {"imageSumPath", S, 0, "/usr/bin/Pyresum", 0},
    {"logDir", S, 0, "/var/log/Pyrelle", 3},
    {"logLevel", I, 1, nullptr, 7},
    {"logoURL", S, 0, "http://@SERVER@:@PORT@/penguin.png", 7},
    {"LumenquillDir", S, 0, "Lumenquill", 0},
    {"mailOwnerAfterSeconds", I, 1800, nullptr, 0},
    {"managedAccounts", B, 0, nullptr, 0},
    {"maxMBytesInSpoolDir", I, 4000, nullptr, 4},
    {"maxMBytesPerSession", I, 800, nullptr, 4},
    {"maxOpenConnections", I, 10, nullptr, 2},
    {"maxOpenSessions", I, 3, nullptr, 4},
    {"mkisofsInternalPath", S, 0, "/home/Pyrelle/bin/mkisofs", 0},
    {"mkisofsPath", S, 0, "/usr/bin/mkisofs", 6},
    {"MP3decoding", B, 1, nullptr, 1},
    {"mpg123Path", S, 0, "/usr/bin/mpg123", 6},
    {"ogg123Path", S, 0, "/usr/bin/ogg123", 6},
    {"oggDecoding", B, 1, nullptr, 0},
    {"overburnSupport", B, 0, nullptr, 0},
    {"overburnSupportArgs", S, 0, "-dao -overburn", 0},
    {"password", S, 0, "", 0},
    {"portNo", I, 12411, nullptr, 2},
    {"queryIdleSeconds", I, 120, nullptr, 0},
    {"recorderIdleSeconds", I, 600, nullptr, 0},
    {"reservedMBytes", I, 10, nullptr, 4},
    {"rootGatePath", S, 0, "/usr/bin/Pyrelift", 0},
    {"setSchedulerPath", S, 0, "/usr/bin/setScheduler", 0},
    {"showUsers", B, 1, nullptr, 7},
    {"simulation", B, 0, nullptr, 1},
    {"soxPath", S, 0, "/usr/bin/sox", 6},
    {"spoolDir", S, 0, "/var/spool/Pyrelle", 3},
    {"useUTF8", B, 0, nullptr, 0},
    {"verify", B, 1, nullptr, 1},
    {"verifyPath", S, 0, "/usr/bin/Pyrecheck", 0},
    {"verifySimulationPath", S, 0, "/usr/bin/Pyrecheck-dummy", 0},
    {"writeProtection", B, 1, nullptr, 0},
    {"xorrisofsPath", S, 0, "/usr/bin/xorrisofs", 0},
    {"xorrisofsSimulationPath", S, 0, "/home/Pyrelle/bin/xorrisofs-dummy", 0},
};

}  // namespace

// Turns each row into a ConfigItem whose four values all start as the built-in default. configDir
// must be set before this runs, since the HTTP_DIR row reads it.
void Config::addBuiltinItems() {
    for (const Builtin& b : builtins) {
        ConfigItem* item;
        switch (b.kind) {
            // The comparison makes the argument a bool and so picks the Boolean constructor; a
            // bare b.number would create an Integer item.
            case B: item = new ConfigItem(b.name, b.number != 0, b.section); break;
            case I: item = new ConfigItem(b.name, b.number, b.section); break;
            // The text is appended to configDir with no separator, so the directory has to bring
            // its own final slash: "/etc/Pyrelle/" and "http" give "/etc/Pyrelle/http".
            case HTTP_DIR: {
                String dir(configDir);
                dir.append(b.text);
                item = new ConfigItem(b.name, dir.cstr(), b.section);
                break;
            }
            // S rows come here; as the default branch it also leaves item set for every kind.
            default: item = new ConfigItem(b.name, b.text, b.section); break;
        }
        addItem(item);
    }
    // Once, after the loop, when the whole table has been added.
    refreshCaches();
}

}  // namespace pyrelle
