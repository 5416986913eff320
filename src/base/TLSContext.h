#pragma once

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace pyrelle {

// The server's side of TLS: its certificate chain and private key, TLS 1.2
// and later. Made once at start-up, as root, so that the key file may be
// readable by root alone; kept for the life of the process.
class TLSContext {
public:
    // Throws Exception* naming the file and OpenSSL's reason.
    TLSContext(const char* certificateFile, const char* keyFile);
    ~TLSContext();
    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;
    // A new server session for one connection; the caller frees it.
    SSL* newSession() const;

private:
    SSL_CTX* ctx;
};

}  // namespace pyrelle
