#include "accounts/PasswordHash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "config/InstallSettings.h"

namespace pyrelle {

String* passwordHash(const char* typed) { return passwordHash(typed, installCryptSalt); }

String* passwordHash(const char* typed, const char* salt) {
    if (typed == nullptr) typed = "";
    if (salt == nullptr || strlen(salt) != 2)
        throw new Exception("passwordHash: the salt must have 2 characters");
    // crypt() keeps its result in static storage; crypt_r with a state of
    // our own lets connection threads hash at the same time.
    std::unique_ptr<crypt_data> state(new crypt_data());
    const char* result = crypt_r(typed, salt, state.get());
    // Failure is NULL or a text starting with "*"; a DES result is 13 characters.
    if (result == nullptr || result[0] == '*' || strlen(result) != 13)
        throw new Exception("passwordHash: crypt failed");
    return new String(result + 2);
}

}  // namespace pyrelle
