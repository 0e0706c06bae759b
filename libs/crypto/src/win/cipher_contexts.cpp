// MinGW's thread_local objects with destructors are destroyed after their
// emulated storage is gone, so a thread's contexts hang on a pthread key whose
// destructor frees them when the thread ends.
#include <pthread.h>

#include <stdexcept>

#include "../cipher_contexts.h"

namespace vt::crypto::detail {

CipherCtxPair& thread_cipher_ctxs() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    if (pthread_key_create(&k, [](void* p) { delete static_cast<CipherCtxPair*>(p); }) != 0)
      throw std::runtime_error("OpenSSL: no thread key for the cipher contexts");
    return k;
  }();
  auto* pair = static_cast<CipherCtxPair*>(pthread_getspecific(key));
  if (pair == nullptr) {
    auto fresh = std::make_unique<CipherCtxPair>(new_cipher_ctx_pair());
    if (pthread_setspecific(key, fresh.get()) != 0)
      throw std::runtime_error("OpenSSL: no thread key for the cipher contexts");
    pair = fresh.release();
  }
  return *pair;
}

}  // namespace vt::crypto::detail
