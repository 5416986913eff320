#pragma once
// Settings fixed when Pyrelle is installed; their values come from the CMake
// cache (PYRELLE_DEFAULT_PASSWORD, PYRELLE_CRYPT_SALT) so that no secret is
// written into the sources.

#ifndef PYRELLE_DEFAULT_PASSWORD
#error "PYRELLE_DEFAULT_PASSWORD must be defined by the build"
#endif
#ifndef PYRELLE_CRYPT_SALT
#error "PYRELLE_CRYPT_SALT must be defined by the build"
#endif

namespace pyrelle {

// What readPassword() answers while no password file exists; at start-up a
// server still using it gets a random password instead.
constexpr const char* installDefaultPassword = PYRELLE_DEFAULT_PASSWORD;

// The fixed two-character salt of the traditional DES crypt used for the
// password hashes of the accounts file.
constexpr const char* installCryptSalt = PYRELLE_CRYPT_SALT;

}  // namespace pyrelle
