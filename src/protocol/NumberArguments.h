#pragma once
#include <cstdint>

namespace pyrelle {

// Lengths, modes and times of the upload commands, read as the scanf
// conversions %d and %o read them: leading white space, digits, anything
// after them ignored. A word that holds no number, a negative number or one
// beyond 32 bits throws Exception* "error in command".
int32_t decimalArgument(const char* word);
int32_t octalArgument(const char* word);

// The same rules without throwing; false when the word is refused.
bool readNumberArgument(const char* word, int base, int32_t& value);

}  // namespace pyrelle
