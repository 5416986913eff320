/*
 * Answers type checks by comparing class names as text, and leaves the decimal form to
 * String::valueOf.
 */
#include "base/Integer.h"

#include <cstring>

#include "base/String.h"

namespace pyrelle {

bool Integer::instanceOf(const char* name) const {
    return name != nullptr && (strcmp(name, "Integer") == 0 || strcmp(name, "Object") == 0);
}

String* Integer::toString() const { return String::valueOf(value); }

}  // namespace pyrelle
