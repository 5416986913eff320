#pragma once

namespace pyrelle {

class Process;

// How a growisofs run is told which image builder to run: only through its
// environment, since growisofs passes its own arguments to the builder.
class GrowisofsBuilder {
public:
    // Debian's growisofs reads GENISOIMAGE (and runs genisoimage from PATH
    // without it); other builds read MKISOFS. Both are set.
    static void name(Process& growisofs, const char* builder);
    // growisofs runs the sum helper in the builder's place, which runs
    // builder and writes the image's "<bytes> <sha256> <start block>" into
    // resultPath, a file the server made for it.
    static void nameSummed(Process& growisofs, const char* sumHelper, const char* builder, const char* resultPath);
};

}  // namespace pyrelle
