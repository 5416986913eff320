// pyrelle-manpage TEMPLATE OUTPUT: copies the Pyrelle(8) page, replacing
// the line "@ITEMS@" by one entry per item of the configuration's item
// table (key, type, default, description) and "@FIELDS@" by the settings
// that the configuration keeps outside the table. An item without a
// description, or a description without an item, fails the build.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "config/Config.h"

using pyrelle::Config;
using pyrelle::ConfigItem;
using pyrelle::String;

namespace {

// Text for one item of the configuration's table. Type and default are not repeated here because
// writeItems asks the ConfigItem for them.
struct Description {
    const char* key;
    const char* text;
};

// The order here is free, since the page follows the order of the configuration's table. The keys
// must match the item names exactly, including case: writeItems fails on an item missing here and
// on a key here that is no item. With a key given twice, descriptionOf would return the first
// text.
const Description items[] = {
    {"anonymousUse", "Clients may work without an account."},
    {"ATAPIRawDeviceSupport", "Drive discovery also offers raw ATAPI devices."},
    {"audioCDSupport", "Audio CDs may be written; enables the checks of the audio tools."},
    {"burnProof", "cdrecord is given driveropts=burnproof."},
    {"cdrdao", "cdrdao is available for disc copies; enables its check."},
    {"cdrdaoArgs", "Extra arguments of cdrdao."},
    {"cdrdaoInternalPath", "The server's own copy of cdrdao (set-user-id root, mode 4750, group of the server)."},
    {"cdrdaoPath", "The system's cdrdao, compared with the server's copy."},
    {"cdrdaoSimulationPath", "The dummy cdrdao used in simulation."},
    {"cdrecordInternalPath", "The server's own copy of cdrecord (set-user-id root, mode 4750, group of the server)."},
    {"cdrecordPath", "The system's cdrecord, compared with the server's copy."},
    {"cdrecordSimulationPath", "The dummy cdrecord used in simulation."},
    {"copySupport", "Disc copying is offered (when a drive can read CDs)."},
    {"debug", "Trace categories of the log, separated by commas, for example Process,Server::noDisc()."},
    {"dvd+rw-formatPath", "The DVD formatting tool."},
    {"dvd+rw-formatSimulationPath", "Its dummy used in simulation."},
    {"dvd+rw-mediainfoPath", "The DVD media inspection tool."},
    {"dvd+rw-mediainfoSimulationPath", "Its dummy used in simulation: the medium inquiry of a DVD runs it as on a real drive."},
    {"DVDSupport", "DVD writing is offered; enables the checks of the DVD tools."},
    {"ejectOnDone", "Eject the disc after writing."},
    {"ejectOnReservation", "Eject the tray when a writer is reserved for a client."},
    {"exportArchive", "Accepted and kept; nothing reads it."},
    {"exportDir", "Directory whose files clients may list and link into their sessions (linkFile, linkTrack, list, stat)."},
    {"gracetime", "cdrecord's grace time in seconds; set to 2 at every reload when cdrecord offers gracetime=#."},
    {"growisofsPath", "The DVD writing tool."},
    {"growisofsSimulationPath", "Its dummy used in simulation."},
    {"httpDir", "Root of the web pages: templates, help pages and files."},
    {"imageSumPath", "Pyresum, which sums a data disc's image on its way to the recorder for the disc's receipt."},
    {"logDir", "Directory of the log file \"log\" and of the usage records \"connects\", \"sessions\" and \"CDinfos\"."},
    {"logLevel", "Highest level that is logged, from 1 (errors and operator events) to 5 (detail)."},
    {"logoURL", "Logo shown by the web pages; @SERVER@ and @PORT@ are replaced."},
    {"LumenquillDir", "Accepted and kept; nothing reads it."},
    {"mailOwnerAfterSeconds", "A burn of an account that takes at least this many seconds (0: every one; -1: none but offline burns) is mailed about to the account's address when it ends, as every offline burn is."},
    {"managedAccounts", "Accounts are made by the administrator only; newAccount is refused."},
    {"maxMBytesInSpoolDir", "Size limit of the spool directory in MB."},
    {"maxMBytesPerSession", "Size limit of one session in MB."},
    {"maxOpenConnections", "Limit of simultaneous native client connections."},
    {"maxOpenSessions", "Limit of open sessions; the value auto means 3."},
    {"mkisofsInternalPath", "The server's own copy of mkisofs, by which mkisofs is always run; compared with mkisofsPath, also in simulation."},
    {"mkisofsPath", "The system's mkisofs, compared with the server's copy."},
    {"MP3decoding", "MP3 files are decoded for audio CDs."},
    {"mpg123Path", "The MP3 decoder."},
    {"ogg123Path", "The Ogg Vorbis decoder."},
    {"flacPath", "The FLAC decoder; FLAC tracks are offered when it is installed."},
    {"oggDecoding", "Ogg Vorbis files are decoded for audio CDs."},
    {"overburnSupport", "Clients may ask for overburning."},
    {"overburnSupportArgs", "cdrecord arguments for overburning."},
    {"password", "Holds what is typed into the password field of the web editor; never saved. The administrator password lives in the file \"password\"."},
    {"portNo", "TCP port of the native protocol and of the web pages (its low 16 bits)."},
    {"queryIdleSeconds", "A cdrecord query or tray command (medium inquiry, ATIP, table of contents, eject, load) that prints nothing for this many seconds is stopped."},
    {"recorderIdleSeconds", "A write, copy, blank or format run (cdrecord, growisofs, dvd+rw-format, cdrdao) that prints nothing for this many seconds is stopped and the burn fails; a CD blank, silent while the drive works, gets the time it is expected to take on top."},
    {"reservedMBytes", "Space in MB kept free in the spool directory."},
    {"rootGatePath", "The set-user-id helper Pyrelift, which lists IDE drives and hands a drive's device file to the server's user."},
    {"setSchedulerPath", "The set-user-id helper that gives a recorder round-robin real-time scheduling."},
    {"showUsers", "The status pages list the connected users."},
    {"simulation", "The recorders and the verify tool are replaced by their dummies (see pyrelle-sim(1)); image creation and audio decoding stay real."},
    {"soxPath", "The WAV converter."},
    {"spoolDir", "Spool directory of the sessions; it and everything below it must belong to the server's user."},
    {"useUTF8", "Escaped characters above 127 in names sent by clients are stored as UTF-8."},
    {"verify", "Written discs may be verified with Pyrecheck."},
    {"verifyPath", "The verify tool Pyrecheck (must be able to run as root)."},
    {"verifySimulationPath", "Its dummy used in simulation."},
    {"writeProtection", "A disc that already holds data is taken only when it carries the client's key."},
    {"xorrisofsPath", "The image builder of a data session that holds a file larger than 4 GiB - 1 (ISO 9660 level 3, the file in several extents); mkisofs builds every other session."},
    {"xorrisofsSimulationPath", "Its dummy used in simulation."},
};

// The settings kept outside the table; their defaults are read from the
// configuration object, which has just generated its file from them.
struct Field {
    // Must be a name that fieldDefault knows, and must not be the name of an item in the table.
    const char* key;
    // Printed as it stands. There is no ConfigItem to ask for the type of such a setting, so it
    // has to be kept in step with the accessor by hand.
    const char* type;
    const char* text;
};

// The entries appear on the page in this order. A new line here also needs a branch in
// fieldDefault, otherwise the build of the page fails.
const Field fields[] = {
    {"cdrecordArgs", "text", "Extra cdrecord arguments."},
    {"defaultFilesDir", "text", "Directory of default files used by image creation."},
    {"defaultSpeed", "integer", "Writing speed when the client gives none."},
    {"eMailOnError", "text", "Address to which failures are mailed; not set by default."},
    {"group", "text", "Group whose id the server takes after binding its port; read from config-root only."},
    {"homeDir", "text", "The server's home directory (projects of the users); also exported as HOME."},
    {"imageOnTheFly", "boolean", "Images are piped into the recorder instead of being built first."},
    {"laser", "boolean", "Read by the recording steps."},
    {"maxCopies", "integer", "Most copies of one session per request."},
    {"maxSpeed", "integer", "Highest writing speed; recomputed by drive discovery, a line in the files is ignored."},
    {"mkisofsArgs", "text", "Extra mkisofs arguments."},
    {"organization", "text", "Organisation name, part of the publisher text of the images."},
    {"plainTextLogins", "boolean", "With tlsPortNo set and this off, logins and editor saves on the plain port are refused (passwords travel only over TLS); read from config-root only."},
    {"removeSessions", "boolean", "Sessions are deleted after writing."},
    {"statusPortNo", "integer", "Port of the separate status server; 0 means none."},
    {"tlsCertificateFile", "text", "PEM file of the server's certificate chain for tlsPortNo; read from config-root only."},
    {"tlsKeyFile", "text", "PEM file of its private key, read as root at start (may be readable by root alone); read from config-root only."},
    {"tlsPortNo", "integer", "Port on which both protocols are served over TLS, as on portNo; 0 means none. Read from config-root only, at start."},
    {"user", "text", "User whose id the server takes after binding its port; read from config-root only."},
    {"waitForCD", "integer", "Minutes a reserved writer waits for a disc."},
};

// Text as roff prints it literally.
void roff(FILE* out, const char* text) {
    // A backslash would start a roff escape and a bare minus may be set as a typographic hyphen,
    // which breaks copying and searching. "dvd+rw-formatPath" therefore leaves as
    // "dvd+rw\-formatPath". A dot or apostrophe at the start of a line is not handled here; entry
    // guards against that.
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '\\')
            fputs("\\e", out);
        else if (*p == '-')
            fputs("\\-", out);
        else
            fputc(*p, out);
    }
}

// Writes one tagged paragraph. For maxCopies of type integer with the value 5 the lines are ".TP",
// ".B maxCopies", "\&(integer, default \fB5\fR)" and then the text. Key, value and text go through
// roff, while the type is printed unescaped and so must hold no roff characters.
void entry(FILE* out, const char* key, const char* type, const char* value, const char* text) {
    fputs(".TP\n.B ", out);
    roff(out, key);
    fprintf(out, "\n\\&(%s, default ", type);
    // An empty default is named in words and in plain type, so that it differs from a bold literal
    // value.
    if (*value == '\0')
        fputs("empty", out);
    else {
        fputs("\\fB", out);
        roff(out, value);
        fputs("\\fR", out);
    }
    // The zero-width \& keeps a description that begins with a dot or an apostrophe from being
    // read as a roff request.
    fputs(")\n\\&", out);
    roff(out, text);
    fputc('\n', out);
}

// Searches linearly for the exact key. Null means that there is no description, which writeItems
// turns into a failed run.
const char* descriptionOf(const char* key) {
    for (const Description& d : items) {
        if (strcmp(d.key, key) == 0) return d.text;
    }
    return nullptr;
}

// Compares the seven characters including the dot, so "device.x" matches and "devices" does not.
// Such items stay out of the page and need no description.
bool isDevice(const String& name) { return strncmp(name.cstr(), "device.", 7) == 0; }

// Defaults below the configuration directory are shown for the default
// directory /etc/Pyrelle/, not for the directory this program ran in.
String shownDefault(const ConfigItem* item, const Config& c) {
    // valueText hands over a new String that has to be deleted here; the copy in value outlives
    // it.
    String* text = item->valueText(item->defaultValue);
    String value(*text);
    delete text;
    const String& dir = c.getConfigDir();
    // The length test matters because an empty directory would match every value and put the
    // prefix before all defaults. With the directory /tmp/build/, the value /tmp/build/web becomes
    // /etc/Pyrelle/web. The replacement ends in a slash, so the result is well formed only if the
    // configuration directory does too.
    if (dir.length() > 0 && strncmp(value.cstr(), dir.cstr(), dir.length()) == 0) {
        String shown("/etc/Pyrelle/");
        shown.append(value.cstr() + dir.length());
        return shown;
    }
    return value;
}

// Checks table and descriptions against each other in both directions while writing. It goes on
// after a mismatch, so one run reports all of them, and the false result makes main discard the
// page.
bool writeItems(FILE* out, const Config& c) {
    bool good = true;
    for (int i = 0; i < c.itemCount(); i++) {
        const ConfigItem* item = c.getItem(i);
        if (isDevice(item->name)) continue;
        const char* text = descriptionOf(item->name.cstr());
        if (text == nullptr) {
            fprintf(stderr, "pyrelle-manpage: no description of the item %s\n", item->name.cstr());
            good = false;
            continue;
        }
        // Anything that is neither Boolean nor integer is shown as a String.
        const char* type = item->isBoolean() ? "Boolean" : item->isInteger() ? "Integer" : "String";
        // The temporary String from shownDefault lives until the end of this statement, so its
        // characters stay valid during the call.
        entry(out, item->name.cstr(), type, shownDefault(item, c).cstr(), text);
    }
    // The reverse check finds descriptions left behind after an item was removed or renamed.
    // findItem gives a negative index for an unknown name.
    for (const Description& d : items) {
        if (c.findItem(d.key) < 0) {
            fprintf(stderr, "pyrelle-manpage: %s is described but is no item\n", d.key);
            good = false;
        }
    }
    return good;
}

// Maps a key of the fields table to its accessor and returns the value as text. The names are
// compared whole, so the order of the branches does not matter.
String fieldDefault(const char* key, const Config& c) {
    // Large enough for any 64-bit number: at most 20 characters with the sign, and the closing
    // null.
    char number[32];
    auto num = [&](long v) {
        snprintf(number, sizeof number, "%ld", v);
        return String(number);
    };
    // Booleans appear as on and off.
    auto flag = [](bool v) { return String(v ? "on" : "off"); };
    if (strcmp(key, "cdrecordArgs") == 0) return c.getCdrecordArgs();
    if (strcmp(key, "defaultFilesDir") == 0) return c.getDefaultFilesDir();
    if (strcmp(key, "defaultSpeed") == 0) return num(c.getDefaultSpeed());
    if (strcmp(key, "eMailOnError") == 0) return c.getEMailOnError();
    if (strcmp(key, "group") == 0) return c.getGroup();
    if (strcmp(key, "homeDir") == 0) return c.getHomeDir();
    if (strcmp(key, "imageOnTheFly") == 0) return flag(c.getImageOnTheFly());
    if (strcmp(key, "laser") == 0) return flag(c.getLaser());
    if (strcmp(key, "maxCopies") == 0) return num(c.getMaxCopies());
    if (strcmp(key, "maxSpeed") == 0) return num(c.getMaxSpeed());
    if (strcmp(key, "mkisofsArgs") == 0) return c.getMkisofsArgs();
    if (strcmp(key, "organization") == 0) return c.getOrganization();
    if (strcmp(key, "removeSessions") == 0) return flag(c.getRemoveSessions());
    if (strcmp(key, "statusPortNo") == 0) return num(c.getStatusPortNo());
    if (strcmp(key, "plainTextLogins") == 0) return flag(c.getPlainTextLogins());
    if (strcmp(key, "tlsCertificateFile") == 0) return c.getTlsCertificateFile();
    if (strcmp(key, "tlsKeyFile") == 0) return c.getTlsKeyFile();
    if (strcmp(key, "tlsPortNo") == 0) return num(c.getTlsPortNo());
    if (strcmp(key, "user") == 0) return c.getUser();
    if (strcmp(key, "waitForCD") == 0) return num(c.getWaitForCD());
    // Reached when the fields table has a key without a branch above. The question mark is the
    // signal to writeFields, so no setting can have "?" as its real default.
    fprintf(stderr, "pyrelle-manpage: no accessor of the setting %s\n", key);
    return String("?");
}

// Writes the settings in table order. As in writeItems, an error does not stop the loop, and the
// entry is still written because main removes the whole output afterwards.
bool writeFields(FILE* out, const Config& c) {
    bool good = true;
    for (const Field& f : fields) {
        // A setting that has moved into the item table would otherwise be documented twice, once
        // from each list.
        if (c.findItem(f.key) >= 0) {
            fprintf(stderr, "pyrelle-manpage: %s is an item now; describe it among the items\n", f.key);
            good = false;
        }
        String value = fieldDefault(f.key, c);
        if (strcmp(value.cstr(), "?") == 0) good = false;
        entry(out, f.key, f.type, value.cstr(), f.text);
    }
    return good;
}

}  // namespace

// Copies the template line by line and expands the two marker lines in place. The exit status is 2
// for wrong usage and 1 for any failure, so that a build stops on an incomplete page.
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s TEMPLATE OUTPUT\n", argv[0]);
        return 2;
    }
    // The e in the mode sets close-on-exec on the descriptor.
    FILE* in = fopen(argv[1], "re");
    if (in == nullptr) {
        perror(argv[1]);
        return 1;
    }
    FILE* out = fopen(argv[2], "we");
    if (out == nullptr) {
        perror(argv[2]);
        fclose(in);
        return 1;
    }
    bool good = true;
    bool sawItems = false;
    // A longer line arrives in several pieces, and each is copied unchanged, so the output stays
    // the same. Only the markers need to fit whole.
    char line[4096];
    while (fgets(line, sizeof line, in) != nullptr) {
        // The marker must fill the line exactly, with its newline. With leading blanks, or as a
        // last line without a newline, it is copied as ordinary text.
        if (strcmp(line, "@ITEMS@\n") == 0) {
            // The call stands left of && so that it runs even after an earlier failure; the other
            // way round, the remaining mismatches would go unreported.
            good = writeItems(out, pyrelle::config) && good;
            sawItems = true;
        } else if (strcmp(line, "@FIELDS@\n") == 0) {
            good = writeFields(out, pyrelle::config) && good;
        } else {
            fputs(line, out);
        }
    }
    fclose(in);
    // Buffered output is written here at the latest, so a full disk may show only in this result.
    if (fclose(out) != 0) good = false;
    // A template without the item marker would yield a page that looks complete but lacks every
    // item, and none of the checks in writeItems would have run.
    if (!sawItems) {
        fprintf(stderr, "pyrelle-manpage: %s has no @ITEMS@ line\n", argv[1]);
        good = false;
    }
    // Removing the output keeps a later build step from taking a faulty page for a finished one.
    if (!good) remove(argv[2]);
    return good ? 0 : 1;
}
