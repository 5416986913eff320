#pragma once

#include "base/String.h"

namespace pyrelle {

// How the accounts file keeps a password. New and changed passwords get
// SHA-512 crypt ("$6$", a random salt of their own); files written before
// hold the traditional DES form: crypt(3) with the installation's fixed salt,
// without the two salt characters, so 11 characters. Both are verified; the
// DES form is replaced at the account's next successful login. All functions
// return a new (non-temporary) String that the caller deletes, throw
// Exception* when crypt refuses, and are safe to call from several threads.

// The current form of typed, with a fresh random salt.
String* newPasswordHash(const char* typed);

// True when typed is the password that stored (either form) was made from.
bool passwordMatches(const char* typed, const char* stored);

// True when stored is in the current form, so it needs no upgrade.
bool isCurrentPasswordHash(const char* stored);

// The old DES form with the installation's salt (kept for verification).
String* passwordHash(const char* typed);

// The DES form with a given two-character salt (installations and tests
// that need another one).
String* passwordHash(const char* typed, const char* salt);

}  // namespace pyrelle
