#pragma once
#include "base/ProjectVersion.h"

namespace pyrelle {

// Version text of the start line, the usage text, the greeting and the
// preparer of written discs: the build's project version.
inline constexpr const char* kVersion = PYRELLE_VERSION;

}  // namespace pyrelle
