#pragma once

#include "base/String.h"

namespace pyrelle {

// Thrown and caught by pointer; the catcher deletes it.
class Exception {
public:
    // Message formatted into 4096 bytes (cut at 4095 characters).
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Copies the texts and releases the temporaries with String::free.
    explicit Exception(String* tmpMessage);
    Exception(String* tmpMessage, String* tmpHint);
    virtual ~Exception();

    String message;
    String hint;

protected:
    Exception() = default;
};

// Thrown by StringTokenizer alone, when no token is left.
class NoSuchElementException : public Exception {
public:
    NoSuchElementException();
};

}  // namespace pyrelle
