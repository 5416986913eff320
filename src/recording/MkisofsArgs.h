#pragma once
#include <cstdint>
#include <ctime>

#include "base/String.h"

namespace pyrelle {

class Process;

// Everything the mkisofs command line of one data session depends on,
// gathered by the connection before the image is made.
struct ImageRequest {
    String mkisofsArgs;      // configured extra words
    String bootImage;        // relative to the data directory; "" none
    bool hfs = false;
    bool joliet = false;
    bool rockRidge = false;
    bool blankTOC = false;
    bool hideContents = false;
    String volumeID;         // "" for the date and time
    String preparer;         // the preparer text, with the key when one is set
    String account;          // the connection's account name
    String organization;
    bool imageOnTheFly = true;
    String imageFile;        // the writer's image file (used when not on the fly)
    String devArg;           // the writer's drive address, for "-M"
    String previousSession;  // when set, "-M" names it instead (a disc image file)
    String mediumType;
    int32_t lastSessionStart = -1;
    int32_t nextWritable = -1;
    String defaultFilesDir;  // files that go on every disc; skipped when missing
    String dataDirectory;    // the session's first track
    bool largeFiles = false; // a file of 4 GiB or more: built by xorrisofs
    time_t now = 0;
};

// The mkisofs command line of a data session, from its options, the disc's
// multi-session information and the configuration.
class MkisofsArgs {
public:
    // Appends the arguments (all but the program) to process.
    static void append(Process& process, const ImageRequest& request);
    // The standard error of mkisofs is read apart from the image exactly
    // when the image goes on the fly into a CD recorder.
    static bool separateStderr(const ImageRequest& request);

    // The largest file size ISO 9660 holds in one extent; genisoimage
    // refuses larger files, xorrisofs splits them into several extents.
    static constexpr uint64_t LARGEST_SINGLE_EXTENT = 0xFFFFFFFFull;
    // True when the tree below directory (links followed, as the image
    // follows them) holds a file larger than LARGEST_SINGLE_EXTENT.
    static bool holdsLargeFile(const char* directory);
};

}  // namespace pyrelle
