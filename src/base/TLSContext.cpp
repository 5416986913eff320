/*
 * Builds a server-side OpenSSL context for TLS 1.2 or later, loads its certificate chain and
 * private key, and makes sessions from it. A constructor that fails at loading throws an
 * Exception*, so newSession() can rely on ctx.
 */
#include "base/TLSContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/Exception.h"

namespace pyrelle {

namespace {

String reason() {
    char text[256];
    // Takes the oldest queued error; the rest are cleared below so that a later failure does not
    // report them.
    unsigned long code = ERR_get_error();
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return String(code == 0 ? "unknown error" : text);
}

}  // namespace

TLSContext::TLSContext(const char* certificateFile, const char* keyFile) : ctx(SSL_CTX_new(TLS_server_method())) {
    if (ctx == nullptr) throw new Exception("TLS: cannot make a context: %s", reason().cstr());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A client's renegotiation would let it make the relay work for nothing.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    const char* failed = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile) != 1) {
        failed = certificateFile;
    } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        failed = keyFile;
    }
    if (failed != nullptr) {
        // Read before further OpenSSL calls. The destructor does not run when a constructor
        // throws, so the context is freed here.
        String why = reason();
        SSL_CTX_free(ctx);
        ctx = nullptr;
        throw new Exception("TLS: cannot use %s: %s", failed, why.cstr());
    }
}

TLSContext::~TLSContext() {
    SSL_CTX_free(ctx);
}

SSL* TLSContext::newSession() const {
    return SSL_new(ctx);
}

}  // namespace pyrelle
