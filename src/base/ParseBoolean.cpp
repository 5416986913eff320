/*
 * Trims blanks and tabs from a copy of the text and compares the rest with six words. Null, blank
 * and unknown text all end in the same exception.
 */
#include "base/ParseBoolean.h"

#include <strings.h>

#include <string>

#include "base/Exception.h"

namespace pyrelle {

bool parseBoolean(const char* s) {
    if (s == nullptr) throw new Exception("invalid boolean");
    std::string word(s);
    size_t begin = word.find_first_not_of(" \t");
    if (begin == std::string::npos) throw new Exception("invalid boolean");
    size_t end = word.find_last_not_of(" \t");
    // For " on " begin is 1 and end is 2, so two characters are kept.
    word = word.substr(begin, end - begin + 1);
    const char* w = word.c_str();
    if (strcasecmp(w, "1") == 0 || strcasecmp(w, "on") == 0 || strcasecmp(w, "true") == 0)
        return true;
    if (strcasecmp(w, "0") == 0 || strcasecmp(w, "off") == 0 || strcasecmp(w, "false") == 0)
        return false;
    throw new Exception("invalid boolean");
}

}  // namespace pyrelle
