/*
 * Fills message and hint from a printf format or from temporary Strings. The texts are copied into
 * the exception's own members, so it stays valid after its sources are gone.
 */
#include "base/Exception.h"

#include <cstdarg>
#include <cstdio>

namespace pyrelle {

Exception::Exception(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    // A null format gives the text "<null>" instead of reaching vsnprintf.
    vsnprintf(text, sizeof text, format != nullptr ? format : "<null>", args);
    va_end(args);
    message.assign(text);
}

Exception::Exception(String* tmpMessage) {
    if (tmpMessage != nullptr) message.assign(*tmpMessage);
    // Freed only after the copy above.
    String::free(tmpMessage);
}

Exception::Exception(String* tmpMessage, String* tmpHint) {
    if (tmpMessage != nullptr) message.assign(*tmpMessage);
    if (tmpHint != nullptr) hint.assign(*tmpHint);
    String::free(tmpMessage);
    String::free(tmpHint);
}

Exception::~Exception() {}

NoSuchElementException::NoSuchElementException() : Exception() {}

}  // namespace pyrelle
