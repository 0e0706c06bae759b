#pragma once
// One ChaCha20-Poly1305 context per thread and direction, set up with the
// cipher once.
#include <openssl/evp.h>

#include <memory>

namespace vt::crypto::detail {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct CipherCtxPair {
  CipherCtxPtr seal;
  CipherCtxPtr open;
};

// A new pair (primitives.cpp); throws when OpenSSL can't make one.
CipherCtxPair new_cipher_ctx_pair();

// The calling thread's pair, made on its first call and freed when the
// thread ends (linux/, win/).
CipherCtxPair& thread_cipher_ctxs();

}  // namespace vt::crypto::detail
