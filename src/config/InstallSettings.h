#pragma once
// Settings fixed when Pyrelle is installed; their values come from the CMake
// cache (PYRELLE_DEFAULT_PASSWORD, PYRELLE_CRYPT_SALT, PYRELLE_IDLE_SECONDS,
// PYRELLE_OWNER_MAIL)
// so that no secret is written into the sources.

#ifndef PYRELLE_DEFAULT_PASSWORD
#error "PYRELLE_DEFAULT_PASSWORD must be defined by the build"
#endif
#ifndef PYRELLE_CRYPT_SALT
#error "PYRELLE_CRYPT_SALT must be defined by the build"
#endif
#ifndef PYRELLE_IDLE_SECONDS
#error "PYRELLE_IDLE_SECONDS must be defined by the build"
#endif
#ifndef PYRELLE_OWNER_MAIL
#error "PYRELLE_OWNER_MAIL must be defined by the build"
#endif

namespace pyrelle {

// What readPassword() answers while no password file exists; at start-up a
// server still using it gets a random password instead.
constexpr const char* installDefaultPassword = PYRELLE_DEFAULT_PASSWORD;

// The fixed two-character salt of the traditional DES crypt used for the
// password hashes of the accounts file.
constexpr const char* installCryptSalt = PYRELLE_CRYPT_SALT;

// Seconds a native connection may wait without sending a command before the
// server closes it (never while an upload of it is open); 0: no limit.
constexpr int installIdleSeconds = PYRELLE_IDLE_SECONDS;

// Whether the owner of an account is mailed when an offline or long burn of
// the account ends (PYRELLE_OWNER_MAIL); the administrator's mail on errors
// is not touched by it.
constexpr bool installOwnerMail = PYRELLE_OWNER_MAIL != 0;

}  // namespace pyrelle
