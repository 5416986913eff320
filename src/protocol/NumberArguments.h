#pragma once
#include <cstdint>

namespace pyrelle {

// Lengths, modes and times of the upload commands: the whole word is the
// number, decimal or octal digits and nothing else (no sign, no blanks, no
// "0x", no trailing letters), at most 32 bits. Anything else throws
// Exception* "error in command": a prefix read as a number would leave the
// rest of an upload's bytes to be read as command lines.
int32_t decimalArgument(const char* word);
int32_t octalArgument(const char* word);

// The same rules without throwing; false when the word is refused.
bool readNumberArgument(const char* word, int base, int32_t& value);

}  // namespace pyrelle
