#pragma once

namespace pyrelle {

// Version text of the start line, the usage text, the greeting and the
// preparer of written discs.
inline constexpr const char* kVersion = "2.6.3";

}  // namespace pyrelle
