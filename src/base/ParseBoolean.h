#pragma once

namespace pyrelle {

// "1", "on", "true" / "0", "off", "false" (any case, blanks and tabs trimmed);
// anything else throws Exception* "invalid boolean".
bool parseBoolean(const char* s);

}  // namespace pyrelle
