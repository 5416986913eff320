#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "base/String.h"
#include "protocol/DVDplusRW.h"

namespace pyrelle {

// The connection object that is actually made: adds the key in the
// preparer text, the full feature hints and the local-file check of uploads
// (a client on the server's own host can have a file linked, not copied).
class ServerPro : public DVDplusRW {
public:
    static const int32_t COMPARE_CAPACITY = 1048576;

    explicit ServerPro(int fd);
    ~ServerPro() override;

    String* preparerText(const char* text) override;
    bool isMediumOK() override;
    void putFileContinue(FILE* stream, int32_t length) override;
    void putFileEnd(int32_t mode, time_t time) override;
    void putFileStart(const char* name, const char* localPath) override;
    void readTOC() override;
    void sendFeatures() override;
    // The DVD medium inquiry of the medium check: may set mediumType and
    // isBlank (in simulation the medium asked for is the medium found).
    void run_DVDplusRW_mediainfo();
    // Formats the DVD in the writer; force formats a formatted one again.
    void run_DVDplusRW_format(bool force);
    // One growisofs run that writes the open session.
    void growisofs();
    // Formats when needed, then growisofs, up to three attempts while the
    // drive cannot be opened.
    void writeDVD() override;

    String localPath;  // trailing "/" removed, as File makes it
    String localReal;  // the absolute path without links that was checked
    FILE* localFile;
    dev_t localDevice;  // the file that was checked and opened
    ino_t localInode;
    String uploadName;
    char* compareBuffer;
    int32_t compared;
    int32_t compareCapacity;
    bool linked;

    // True when the local path still leads to the file that was checked.
    bool localFileUnchanged();
};

}  // namespace pyrelle
