/*
 * Stores what the client asks for in the connection's options and display switches, which later
 * runs of the recorder and image builder read. The commands check their argument before they store
 * it, so a refused one leaves the old value in place, and they answer with ok, err or an
 * exception. filterCancel is a second way to the same options: it reads a line that has come in,
 * applies the few commands it knows and returns 0, or hands inputReady back with the line still
 * pending.
 */
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/DVDplusRW.h"
#include "protocol/Server.h"
#include "recording/MediumCapacity.h"

namespace pyrelle {

// A whole word read as a decimal integer: optional sign, digits, nothing
// else, within 32 bits.
bool parseDecimal(const char* text, int32_t& value) {
    // On false, value is left untouched, so callers must not read it then.
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would refuse a good number. Where long has 64 bits, 2147483648 sets no errno and is caught
    // by the comparison with INT32_MAX.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    // strtol accepts leading blanks; a word has none, but keep the rule exact.
    if (!(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9'))) return false;
    value = (int32_t)v;
    return true;
}

void Server::cmdResetOptions(int, char**) {
    resetOptions();
    ok("%s", "");
}

// The set commands that only switch one field on.
void Server::cmdSetFlag(int, char** argv) {
    struct Flag {
        const char* command;
        bool Server::*connectionField;
        bool BurnOptions::*optionField;
    };
    // A row sets exactly one of the two member pointers, and the other stays null; the loop relies
    // on this to choose between the connection and its options. A command sent to this handler
    // without a row here ends in "unknown command".
    static const Flag flags[] = {
        {"setBlankTOC", nullptr, &BurnOptions::blankTOC},
        {"setBurnOffline", nullptr, &BurnOptions::burnOffline},
        {"setCloseCD", nullptr, &BurnOptions::closeCD},
        {"setDAO", nullptr, &BurnOptions::dao},
        {"setDVDVideo", nullptr, &BurnOptions::dvdVideo},
        {"setFormat", nullptr, &BurnOptions::format},
        {"setHFS", nullptr, &BurnOptions::hfs},
        {"setHideContents", nullptr, &BurnOptions::hideContents},
        {"setJoliet", nullptr, &BurnOptions::joliet},
        {"setLaserOff", nullptr, &BurnOptions::laserOff},
        {"setNormalise", nullptr, &BurnOptions::normalise},
        {"setOverburn", nullptr, &BurnOptions::overburn},
        {"setRejectEmptyCD", nullptr, &BurnOptions::rejectEmptyCD},
        {"setRejectWithoutUserID", nullptr, &BurnOptions::rejectWithoutUserID},
        {"setRockRidge", nullptr, &BurnOptions::rockRidge},
        {"setShowCdrecord", &Server::showCdrecord, nullptr},
        {"setShowMkisofs", &Server::showMkisofs, nullptr},
        {"setShowStart", &Server::showStart, nullptr},
    };
    for (const Flag& f : flags) {
        if (strcasecmp(argv[0], f.command) != 0) continue;
        if (f.connectionField != nullptr) {
            this->*(f.connectionField) = true;
        } else {
            options.*(f.optionField) = true;
        }
        ok("%s", "");
        return;
    }
    throw new Exception("unknown command");
}

void Server::cmdSetWaitForEmptyCD(int, char**) {
    options.acceptKey = "";
    options.rejectWithoutUserID = true;
    ok("%s", "");
}

void Server::cmdSetCopies(int, char** argv) {
    int32_t value;
    // The order matters: value is only set once parseDecimal has succeeded. Copies run from 1 to
    // the configured maximum, and more than one also makes imageToFile choose an image file.
    if (!parseDecimal(argv[1], value) || value < 1 || value > config.getMaxCopies()) {
        err("missing or invalid argument");
        return;
    }
    options.copies = value;
    ok("%s", "");
}

void Server::cmdSetSpeed(int, char** argv) {
    int32_t value;
    if (!parseDecimal(argv[1], value)) {
        err("missing or invalid argument");
        return;
    }
    // Too high a speed is lowered, not refused: with a maximum of 48, 52 becomes 48. Zero and
    // negative numbers pass unchanged, and writeSpeed then takes the configured default.
    options.speed = value < config.getMaxSpeed() ? value : config.getMaxSpeed();
    ok("%s", "");
}

void Server::cmdSetVerify(int, char**) {
    if (!config.getActiveBoolean("verify")) {
        err("not supported");
        return;
    }
    options.verify = true;
    ok("%s", "");
}

void Server::cmdSetMedium(int, char** argv) {
    const char* medium = argv[1];
    // The comparison is exact, so "cd-r" goes to checkMediumSupport like the names of other media.
    if (strcmp(medium, "CD-R") != 0 && strcmp(medium, "CD-RW") != 0) checkMediumSupport(medium);
    options.medium = medium;
    ok("%s", "");
}

// The spare area a blank Blu-ray disc is formatted with (defect management
// at the cost of capacity and speed); "none" writes a BD-R unformatted.
void Server::cmdSetSpareArea(int, char** argv) {
    if (!MediumCapacity::isSpareArea(argv[1])) {
        err("setSpareArea [none | min | default | max]");
        return;
    }
    options.spareArea = argv[1];
    ok("%s", "");
}

// setVolumeID, setAcceptKey, setWriteProtection: the word is decoded a
// second time and kept to its first 32 bytes.
void Server::cmdSetKeyText(int, char** argv) {
    char text[LINE_SIZE];
    snprintf(text, sizeof text, "%s", argv[1]);
    decodeArgument(text);
    // The cut comes after decoding, so the limit counts decoded bytes and not the longer encoded
    // form.
    text[BurnOptions::KEY_SIZE] = '\0';
    if (strcasecmp(argv[0], "setVolumeID") == 0) {
        options.volumeID = text;
    } else if (strcasecmp(argv[0], "setWriteProtection") == 0) {
        options.writeProtection = text;
    } else {
        // The accept key also becomes the write protection; a client that wants them to differ
        // must send setWriteProtection afterwards.
        options.acceptKey = text;
        options.writeProtection = text;
    }
    ok("%s", "");
}

void Server::cmdSetBootImage(int, char** argv) {
    // The path is checked as it was sent, before its leading slashes go; "/boot/cd.img" is stored
    // as "boot/cd.img".
    checkPath(argv[1]);
    const char* name = argv[1];
    while (*name == '/') name++;
    options.bootImage = name;
    ok("%s", "");
}

void Server::cmdFilterOutsideWait(int, char**) {
    noReply();
}

int Server::filterCancel(int inputReady) {
    if (inputReady == 0) return 0;
    // When no line could be read, nothing is pending and the caller gets its inputReady back.
    if (!readLine()) return inputReady;
    // Set before the line is looked at, so that a line not handled here is kept; the branches that
    // use one up clear it again.
    linePending = true;
    // No filter is that long; the command loop refuses the line.
    if (lineTooLong) return inputReady;

    char word[3][LINE_SIZE];
    int n = 0;
    const char* p = lineStr;
    // Three words are filled whatever the line holds: at its end both spans are 0, so missing
    // words come out empty and the comparisons below need no count.
    while (n < 3) {
        p += strspn(p, " \t\n");
        size_t length = strcspn(p, " \t\n");
        memcpy(word[n], p, length);
        word[n][length] = '\0';
        p += length;
        n++;
    }

    // The only command handled here that leaves linePending set and does not call loadWriter.
    if (strcasecmp(word[0], "setBurnOffline") == 0) {
        offline = true;
        options.burnOffline = true;
        log.log(3, "Server::filterCancel: setBurnOffline");
        return 0;
    }
    if (strcasecmp(word[0], "setAcceptEmptyCD") == 0) {
        options.rejectEmptyCD = false;
        linePending = false;
        log.log(3, "Server::filterCancel: setAcceptEmptyCD");
        loadWriter();
        return 0;
    }
    if (strcasecmp(word[0], "setAcceptKey") == 0 || strcasecmp(word[0], "setAcceptKey2") == 0) {
        char key[BurnOptions::KEY_SIZE + 1];
        const char* given = word[1][0] != '\0' ? word[1] : "default";
        // Cut to KEY_SIZE as in cmdSetKeyText, with one more byte in the buffer for the
        // terminator. strnlen stops at the limit, so a longer word cannot overrun key.
        size_t length = strnlen(given, BurnOptions::KEY_SIZE);
        memcpy(key, given, length);
        key[length] = '\0';
        options.acceptKey = key;
        linePending = false;
        log.log(3, scratch.append("Server::filterCancel: setAcceptKey2 <")->append(key));
        loadWriter();
        return 0;
    }
    if (strcasecmp(word[0], "setAcceptMedium") == 0) {
        // Whatever medium was found in the drive becomes the one asked for.
        options.medium = disc.mediumType;
        linePending = false;
        log.log(3, "Server::filterCancel: setAcceptMedium");
        loadWriter();
        return 0;
    }
    if (strcasecmp(word[0], "setAcceptWithoutUserID") == 0) {
        options.rejectWithoutUserID = false;
        linePending = false;
        log.log(3, "Server::filterCancel: setAcceptWithoutUserID");
        loadWriter();
        return 0;
    }
    return inputReady;
}

}  // namespace pyrelle
