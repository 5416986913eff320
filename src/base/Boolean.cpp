/*
 * Compares class names for type queries, where null matches nothing, and builds the text form as a
 * new String.
 */
#include "base/Boolean.h"

#include <cstring>

#include "base/String.h"

namespace pyrelle {

bool Boolean::instanceOf(const char* name) const {
    return name != nullptr && (strcmp(name, "Boolean") == 0 || strcmp(name, "Object") == 0);
}

String* Boolean::toString() const { return new String(value ? "true" : "false"); }

}  // namespace pyrelle
