#include "protocol/NumberArguments.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/Exception.h"

namespace pyrelle {

bool readNumberArgument(const char* word, int base, int32_t& value) {
    const char* p = word;
    while (isspace((unsigned char)*p)) p++;
    const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
    bool isDigit = base == 8 ? (*digits >= '0' && *digits <= '7') : isdigit((unsigned char)*digits) != 0;
    if (!isDigit) return false;
    errno = 0;
    long long v = strtoll(p, nullptr, base);
    if (errno == ERANGE || v < 0 || v > INT32_MAX) return false;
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
