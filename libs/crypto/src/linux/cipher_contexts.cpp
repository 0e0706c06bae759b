/*
 * Each thread gets its own cipher context pair, built on its first call.
 */
#include "../cipher_contexts.h"

namespace vt::crypto::detail {

CipherCtxPair& thread_cipher_ctxs() {
  thread_local CipherCtxPair pair = new_cipher_ctx_pair();
  return pair;
}

}  // namespace vt::crypto::detail
