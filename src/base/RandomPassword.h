#pragma once

namespace pyrelle {

// Eight capital letters "A" to "Z", each drawn uniformly from the kernel's
// cryptographic random source, NUL-terminated into password (9 bytes).
// Throws Exception* "getrandom: <reason>" when the source fails.
void randomPassword(char* password);

}  // namespace pyrelle
