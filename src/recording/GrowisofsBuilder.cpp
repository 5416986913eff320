/*
 * Sets the environment variables that choose growisofs's image builder, so it has to be called
 * before the process starts.
 */
#include "recording/GrowisofsBuilder.h"

#include "tools/Process.h"

namespace pyrelle {

void GrowisofsBuilder::name(Process& growisofs, const char* builder) {
    growisofs.setEnv("GENISOIMAGE", builder);
    growisofs.setEnv("MKISOFS", builder);
}

void GrowisofsBuilder::nameSummed(Process& growisofs, const char* sumHelper, const char* builder,
                                  const char* resultPath) {
    // growisofs sees only the helper; the real builder travels in PYRESUM_BUILDER.
    name(growisofs, sumHelper);
    growisofs.setEnv("PYRESUM_BUILDER", builder);
    growisofs.setEnv("PYRESUM_RESULT", resultPath);
}

}  // namespace pyrelle
