/*
 * Wraps OpenSSL for X25519 products, multi-part SHA-256, HKDF-SHA-256 and ChaCha20-Poly1305.
 * Algorithms are fetched once per process; each thread keeps one seal and one open context set up
 * with the cipher, and `aead_seal`/`aead_open` only install key and nonce per call. Library
 * failures throw `std::runtime_error` through `fail`, except in `x25519` and `aead_open`, which
 * report them by return value.
 */
#include "vt/crypto/primitives.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cassert>
#include <memory>
#include <stdexcept>
#include <vector>

#include "cipher_contexts.h"

namespace vt::crypto {

namespace {

// Lets one unique_ptr alias per OpenSSL type call the matching free function on destruction.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using detail::CipherCtxPair;
using detail::CipherCtxPtr;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what); }

// Algorithms are fetched once per process (fetching is costly in OpenSSL 3)
// and kept until exit.
const EVP_CIPHER* chacha20_poly1305() {
  // Each of these static locals runs its lambda once even across threads; if the fetch throws, the
  // next call tries again.
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) fail("ChaCha20-Poly1305 unavailable");
    return c;
  }();
  return cipher;
}
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) fail("SHA-256 unavailable");
    return m;
  }();
  return md;
}
EVP_KDF* hkdf_kdf() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) fail("HKDF unavailable");
    return k;
  }();
  return kdf;
}

// Key and IV are passed as nullptr, so only cipher and direction are set here and each packet
// later supplies its own.
CipherCtxPtr new_cipher_ctx(bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), chacha20_poly1305(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1)
    fail("cannot set up ChaCha20-Poly1305");
  return ctx;
}

}  // namespace

// Each packet then only installs its key and nonce in its thread's contexts:
// sealing a datagram costs close to the cipher itself.
CipherCtxPair detail::new_cipher_ctx_pair() { return {new_cipher_ctx(true), new_cipher_ctx(false)}; }

namespace {

EVP_CIPHER_CTX* cipher_ctx(bool encrypt) {
  auto& pair = detail::thread_cipher_ctxs();
  return encrypt ? pair.seal.get() : pair.open.get();
}

int int_len(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) fail("input too long");
  return static_cast<int>(n);
}

}  // namespace

void wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public) {
  // A secret or public key OpenSSL won't take yields nullopt, as does any failure up to the
  // derive.
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1)
    return std::nullopt;
  Key32 out{};
  std::size_t len = out.size();
  // OpenSSL itself refuses an all-zero product; the check below keeps that
  // rule ours whatever the library version does.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    wipe(out);
    return std::nullopt;
  }
  static constexpr Key32 kZero{};
  // An all-zero product means a low-order peer key; the comparison runs in constant time.
  if (CRYPTO_memcmp(out.data(), kZero.data(), out.size()) == 0) return std::nullopt;
  return out;
}

// Hashes the parts in order as one stream, so sha256({a, b}) equals the hash of a followed by b;
// empty parts are skipped.
Key32 sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1) fail("SHA-256 init");
  for (auto p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) fail("SHA-256 update");
  }
  Key32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) fail("SHA-256 final");
  return out;
}

void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                 std::span<uint8_t> out) {
  // HKDF expands to at most 255 blocks of the 32-byte SHA-256 output, i.e. 8160 bytes.
  assert(out.size() <= 255 * 32);
  KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdf_kdf()));
  if (!ctx) fail("HKDF context");
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers; OpenSSL only reads these buffers.
  auto octets = [](const char* key, std::span<const uint8_t> s) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<uint8_t*>(s.data()), s.size());
  };
  static const uint8_t kNoBytes = 0;
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  // The key parameter is always present; an empty ikm becomes a zero-length span over a static
  // byte so its pointer is never null.
  params.push_back(octets(OSSL_KDF_PARAM_KEY, ikm.empty() ? std::span(&kNoBytes, 0) : ikm));
  if (!salt.empty()) params.push_back(octets(OSSL_KDF_PARAM_SALT, salt));
  if (!info.empty()) params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
  params.push_back(OSSL_PARAM_construct_end());
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) fail("HKDF derive");
}

void aead_seal(const Key32& key, const Nonce12& nonce, std::span<const uint8_t> aad,
               std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  // out holds the ciphertext, as long as the plaintext, followed by the kAeadTagSize tag bytes.
  assert(out.size() == plaintext.size() + kAeadTagSize);
  EVP_CIPHER_CTX* ctx = cipher_ctx(true);
  int len = 0;
  // A null cipher keeps the context's cipher and only resets key and nonce, so one context serves
  // every packet.
  if (EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) != 1) fail("seal init");
  // Associated data goes in with a null output pointer: it is authenticated but not encrypted.
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int_len(aad.size())) != 1) fail("seal aad");
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), int_len(plaintext.size())) != 1)
      fail("seal update");
    written = len;
  }
  // Final completes the tag computation, which must happen before the tag is read out.
  if (EVP_EncryptFinal_ex(ctx, out.data() + written, &len) != 1) fail("seal final");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plaintext.size()) != 1)
    fail("seal tag");
}

bool aead_open(const Key32& key, const Nonce12& nonce, std::span<const uint8_t> aad,
               std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  // Input shorter than the tag, or an out not exactly the ciphertext length, is refused before any
  // cipher work; e.g. with the 16-byte tag, 40 sealed bytes need an out of 24.
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) return false;
  const auto ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  std::array<uint8_t, kAeadTagSize> tag{};
  std::copy(sealed.end() - kAeadTagSize, sealed.end(), tag.begin());
  EVP_CIPHER_CTX* ctx = cipher_ctx(false);
  int len = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag.data()) == 1;
  if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), int_len(aad.size())) == 1;
  int written = 0;
  if (ok && !ciphertext.empty()) {
    ok = EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), int_len(ciphertext.size())) == 1;
    written = len;
  }
  uint8_t none[1];  // Final writes nothing for this cipher but wants a valid pointer
  // Final fails when the tag does not match; only its success shows the message is authentic.
  if (ok) ok = EVP_DecryptFinal_ex(ctx, out.empty() ? none : out.data() + written, &len) == 1;
  // On any failure the decrypted bytes are wiped, so a caller never keeps unauthenticated
  // plaintext.
  if (!ok) wipe(out);
  return ok;
}

}  // namespace vt::crypto
