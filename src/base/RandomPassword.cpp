#include "base/RandomPassword.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/Exception.h"

namespace pyrelle {

void randomPassword(char* password) {
    int n = 0;
    while (n < 8) {
        unsigned char bytes[16];
        ssize_t got = getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw new Exception("getrandom: %s", strerror(errno));
        }
        // A source that keeps answering with nothing would spin for ever.
        if (got == 0) throw new Exception("getrandom: %s", "no bytes");
        for (ssize_t i = 0; i < got && n < 8; i++) {
            // 234 = 9 * 26: dropping the rest keeps every letter equally likely.
            if (bytes[i] < 234) password[n++] = (char)('A' + bytes[i] % 26);
        }
    }
    password[8] = '\0';
}

}  // namespace pyrelle
