#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace pyrelle {

// A running SHA-256 digest (OpenSSL's), for the receipts of written discs.
// Depends on nothing else of ours, so that the small helpers can use it.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t length);
    // The 64 lower-case hex digits; the digest is finished and starts over.
    std::string hex();

    // The digest of a whole file and its length, read through its
    // descriptor; false (errno set) when it cannot be opened or read.
    static bool ofFile(const char* path, std::string& hexDigest, uint64_t& length);
    // The digest of fd's next `length` bytes; false on a read error or an
    // early end.
    static bool ofDescriptor(int fd, uint64_t length, std::string& hexDigest);

private:
    void* context;  // EVP_MD_CTX
};

}  // namespace pyrelle
