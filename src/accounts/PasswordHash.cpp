#include "accounts/PasswordHash.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "config/InstallSettings.h"

namespace pyrelle {

namespace {

const char kCurrentPrefix[] = "$6$";
const int kSaltLength = 16;  // the longest salt SHA-512 crypt uses

// crypt() keeps its result in static storage; crypt_r with a state of our
// own lets connection threads hash at the same time. Failure is NULL or a
// text starting with "*".
std::string cryptText(const char* typed, const char* setting) {
    std::unique_ptr<crypt_data> state(new crypt_data());
    const char* result = crypt_r(typed != nullptr ? typed : "", setting, state.get());
    if (result == nullptr || result[0] == '*') throw new Exception("passwordHash: crypt failed");
    return std::string(result);
}

// Bytes that are equal no matter where they differ, so the time a
// comparison takes says nothing about the stored hash.
bool sameText(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

String* newPasswordHash(const char* typed) {
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    char setting[sizeof kCurrentPrefix + kSaltLength + 1];
    memcpy(setting, kCurrentPrefix, sizeof kCurrentPrefix - 1);
    int n = 0;
    while (n < kSaltLength) {
        unsigned char bytes[kSaltLength];
        ssize_t got = getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw new Exception("getrandom: %s", strerror(errno));
        }
        // 64 letters: the low six bits of a byte pick one, all equally likely.
        for (ssize_t i = 0; i < got && n < kSaltLength; i++) {
            setting[sizeof kCurrentPrefix - 1 + n++] = alphabet[bytes[i] & 63];
        }
    }
    setting[sizeof kCurrentPrefix - 1 + kSaltLength] = '$';
    setting[sizeof kCurrentPrefix + kSaltLength] = '\0';
    std::string result = cryptText(typed, setting);
    if (result.compare(0, sizeof kCurrentPrefix - 1, kCurrentPrefix) != 0)
        throw new Exception("passwordHash: crypt failed");
    return new String(result.c_str());
}

bool isCurrentPasswordHash(const char* stored) {
    return stored != nullptr && strncmp(stored, kCurrentPrefix, sizeof kCurrentPrefix - 1) == 0;
}

bool passwordMatches(const char* typed, const char* stored) {
    if (stored == nullptr || stored[0] == '\0') return false;
    try {
        if (isCurrentPasswordHash(stored)) return sameText(cryptText(typed, stored), stored);
        std::unique_ptr<String> old(passwordHash(typed));
        return sameText(std::string(old->cstr()), stored);
    } catch (Exception* e) {
        // A stored text crypt cannot read matches no password.
        delete e;
        return false;
    }
}

String* passwordHash(const char* typed) { return passwordHash(typed, installCryptSalt); }

String* passwordHash(const char* typed, const char* salt) {
    if (typed == nullptr) typed = "";
    if (salt == nullptr || strlen(salt) != 2)
        throw new Exception("passwordHash: the salt must have 2 characters");
    std::string result = cryptText(typed, salt);
    // A DES result is 13 characters: the salt and 11 of hash.
    if (result.size() != 13) throw new Exception("passwordHash: crypt failed");
    return new String(result.c_str() + 2);
}

}  // namespace pyrelle
