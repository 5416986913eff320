/*
 * Computes SHA-256 sums with OpenSSL, either piece by piece through update() and hex() or for a
 * whole file or a descriptor. Both file routes run through digestFd(), which reads in chunks so
 * that memory use stays bounded whatever the length.
 */
#include "base/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace pyrelle {

namespace {
const size_t CHUNK = 1 << 20;

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Sha256::Sha256() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx(context), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx(context)); }

void Sha256::update(const void* data, size_t length) { EVP_DigestUpdate(ctx(context), data, length); }

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx(context), digest, &size);
    // The context is started again, so the same object can sum new data after hex().
    EVP_DigestInit_ex(ctx(context), EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; i++) {
        // High half first: the byte 0xA7 becomes "a7", and 32 bytes give 64 digits.
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// With toEnd the limit is ignored and reading goes on to end of file; otherwise exactly limit
// bytes must come, and fewer count as failure. hexDigest is set only on success.
static bool digestFd(int fd, uint64_t limit, bool toEnd, std::string& hexDigest, uint64_t& length) {
    Sha256 sum;
    // Sized to the file when its length is known and left uninitialised: a
    // manifest sums thousands of small files, and zeroing a whole chunk for
    // each cost more than the sums.
    size_t size = !toEnd && limit < CHUNK ? (size_t)(limit > 0 ? limit : 1) : CHUNK;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    length = 0;
    while (toEnd || length < limit) {
        // With 2.5 MiB to read, the requests are 1 MiB, 1 MiB and 0.5 MiB if each is filled, so
        // nothing past the limit is consumed.
        size_t want = toEnd || limit - length > size ? size : (size_t)(limit - length);
        ssize_t n = read(fd, buffer.get(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        sum.update(buffer.get(), (size_t)n);
        length += (uint64_t)n;
    }
    if (!toEnd && length < limit) return false;
    hexDigest = sum.hex();
    return true;
}

bool Sha256::ofFile(const char* path, std::string& hexDigest, uint64_t& length) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = digestFd(fd, 0, true, hexDigest, length);
    // close() may change errno, so the error of the read is kept for the caller.
    int err = errno;
    close(fd);
    errno = err;
    return done;
}

bool Sha256::ofDescriptor(int fd, uint64_t length, std::string& hexDigest) {
    uint64_t read = 0;
    return digestFd(fd, length, false, hexDigest, read);
}

}  // namespace pyrelle
