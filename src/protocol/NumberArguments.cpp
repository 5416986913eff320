/*
 * Turns digit strings into non-negative 32-bit numbers; the decimal and octal readers share one
 * loop and throw when it refuses the word.
 */
#include "protocol/NumberArguments.h"

#include <cstdint>

#include "base/Exception.h"

namespace pyrelle {

bool readNumberArgument(const char* word, int base, int32_t& value) {
    const char highest = base == 8 ? '7' : '9';
    int64_t v = 0;
    const char* p = word;
    for (; *p != '\0'; p++) {
        if (*p < '0' || *p > highest) return false;
        v = v * base + (*p - '0');
        // Checked after each digit, so v never outgrows 64 bits: 2147483648 is refused at its last
        // digit.
        if (v > INT32_MAX) return false;
    }
    if (p == word) return false;
    value = (int32_t)v;
    return true;
}

int32_t decimalArgument(const char* word) {
    int32_t value = 0;
    if (!readNumberArgument(word, 10, value)) throw new Exception("error in command");
    return value;
}

int32_t octalArgument(const char* word) {
    int32_t value = 0;
    if (!readNumberArgument(word, 8, value)) throw new Exception("error in command");
    return value;
}

}  // namespace pyrelle
