#pragma once

#include "base/String.h"

namespace pyrelle {

// The form in which the accounts file keeps a password: the traditional DES
// crypt(3) of the typed text with the installation's fixed salt, without the
// two salt characters crypt puts in front, so 11 characters remain. Returns a
// new (non-temporary) String, the caller deletes it; throws Exception* when
// crypt refuses (an invalid salt). Safe to call from several threads.
String* passwordHash(const char* typed);

// The same with a given two-character salt (installations and tests that
// need another one).
String* passwordHash(const char* typed, const char* salt);

}  // namespace pyrelle
