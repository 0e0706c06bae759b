/*
 * Encrypts and decrypts data with AES-256-GCM under a 32-byte key kept in a file in the user's key
 * folder. Both protect and unprotect go through load_key, which first checks that the folder is a
 * directory owned by the effective user with no group or other access. It then reads the key or,
 * for protect only, creates it by writing a temporary file and renaming it into place without
 * replacing anything. A blob is the magic, a 12-byte nonce, the ciphertext and a 16-byte tag. The
 * magic and any caller entropy are authenticated but not stored, so unprotect needs the same
 * entropy.
 */
#include "vt/platform/user_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <memory>
#include <string>

#include "vt/base/files.h"
#include "vt/base/owned_fd.h"
#include "vt/base/random.h"
#include "vt/platform/data_folder.h"

namespace vt::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyFileName = "protect.key";
constexpr std::size_t kKeySize = 32;
// Stored at the start of each blob and also fed to GCM as authenticated data, so a changed header
// fails the tag check too.
constexpr std::array<uint8_t, 4> kMagic = {'V', 'T', 'P', '1'};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Reads errno at once, so callers take it before a later call such as unlink can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The key, wiped when it goes out of scope.
struct Key {
  std::array<uint8_t, kKeySize> bytes{};
  Key() = default;
  // Copying is deleted so the key bytes live in one place, the one the destructor wipes.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Private means owned by the effective user with none of the group or other permission bits set:
// mode 0700 passes, 0750 fails.
bool private_to_user(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Makes sure the key folder exists (when `create`) and is private.
std::expected<void, std::error_code> check_folder(const fs::path& folder, bool create) {
  struct stat st {};
  // lstat, not stat, so a symlink in place of the folder is not a directory and is refused as
  // KeyNotPrivate below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(last_error());
    if (!create) return std::unexpected(make_error_code(ProtectErrc::NotProtectedForUser));
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    // EEXIST is accepted because another process may create the folder between the lstat and here;
    // the lstat after it checks whichever folder is there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(last_error());
  }
  if (!S_ISDIR(st.st_mode) || !private_to_user(st)) return std::unexpected(make_error_code(ProtectErrc::KeyNotPrivate));
  return {};
}

enum class ReadResult { Ok, Missing };

std::expected<ReadResult, std::error_code> read_key(const fs::path& path, Key& key) {
  // O_NOFOLLOW makes a symlinked key fail with ELOOP, and O_NONBLOCK keeps open from waiting on a
  // FIFO before fstat can refuse it.
  base::OwnedFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f) {
    if (errno == ENOENT) return ReadResult::Missing;
    if (errno == ELOOP) return std::unexpected(make_error_code(ProtectErrc::KeyNotPrivate));
    return std::unexpected(make_error_code(ProtectErrc::KeyUnreadable));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(make_error_code(ProtectErrc::KeyUnreadable));
  if (!S_ISREG(st.st_mode) || !private_to_user(st)) return std::unexpected(make_error_code(ProtectErrc::KeyNotPrivate));
  // One byte more than a key so an oversized file is caught: a 40-byte file fills all 33 bytes,
  // got is 33, not 32, and it is refused as unreadable.
  std::array<uint8_t, kKeySize + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(f.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      OPENSSL_cleanse(buf.data(), buf.size());
      return std::unexpected(make_error_code(ProtectErrc::KeyUnreadable));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bool ok = got == kKeySize;
  if (ok) std::memcpy(key.bytes.data(), buf.data(), kKeySize);
  // The stack copy is wiped on every path after the read loop, success or not.
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!ok) return std::unexpected(make_error_code(ProtectErrc::KeyUnreadable));
  return ReadResult::Ok;
}

// Writes a fresh key next to `path` and moves it into place unless another
// writer got there first; either way `key` ends up holding the key on disk.
std::expected<void, std::error_code> create_key(const fs::path& path, Key& key) {
  // The key is filled first; if another writer wins the rename, read_key below overwrites it with
  // theirs.
  if (!base::fill_random(key.bytes)) return std::unexpected(make_error_code(ProtectErrc::RandomFailed));
  std::array<uint8_t, 8> r{};
  if (!base::fill_random(r)) return std::unexpected(make_error_code(ProtectErrc::RandomFailed));
  fs::path tmp = path;
  // Eight random bytes give a 16-hex-digit suffix so concurrent writers pick different temporary
  // names; O_EXCL below refuses any name already present.
  tmp += fmt::format(".{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}.tmp", r[0], r[1], r[2], r[3], r[4], r[5], r[6],
                     r[7]);
  {
    base::OwnedFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return std::unexpected(last_error());
    std::size_t done = 0;
    while (done < key.bytes.size()) {
      ssize_t n = ::write(f.get(), key.bytes.data() + done, key.bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        auto ec = last_error();
        ::unlink(tmp.c_str());
        return std::unexpected(ec);
      }
      done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename so the file that appears under the key's name holds
    // the whole key.
    if (::fsync(f.get()) != 0) {
      auto ec = last_error();
      ::unlink(tmp.c_str());
      return std::unexpected(ec);
    }
  }
  // Moving without replacement means a key already in place is never overwritten, so blobs made
  // with it stay readable.
  auto moved = base::rename_no_replace(tmp, path);
  if (!moved) {
    ::unlink(tmp.c_str());
    if (moved.error() != std::errc::file_exists) return std::unexpected(moved.error());
    // Someone else created the key meanwhile: use theirs.
    auto again = read_key(path, key);
    if (!again) return std::unexpected(again.error());
    // A key that vanished after the rename failed is reported as unreadable, not retried.
    if (*again == ReadResult::Missing) return std::unexpected(make_error_code(ProtectErrc::KeyUnreadable));
    return {};
  }
  (void)base::sync_directory(path.parent_path());
  return {};
}

std::expected<void, std::error_code> load_key(const std::expected<fs::path, std::error_code>& folder, bool create,
                                              Key& key) {
  if (!folder) return std::unexpected(folder.error());
  if (auto ok = check_folder(*folder, create); !ok) return std::unexpected(ok.error());
  fs::path path = *folder / kKeyFileName;
  auto read = read_key(path, key);
  if (!read) return std::unexpected(read.error());
  if (*read == ReadResult::Ok) return {};
  // Without create, a missing key means nothing was protected here, so the caller hears the data
  // is not for this user.
  if (!create) return std::unexpected(make_error_code(ProtectErrc::NotProtectedForUser));
  return create_key(path, key);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The size limits in protect and unprotect keep every length passed here within int.
int to_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

// Yields the folder's own error when no folder could be found.
std::expected<fs::path, std::error_code> UserProtection::key_path() const {
  if (!folder_) return std::unexpected(folder_.error());
  return *folder_ / kKeyFileName;
}

std::expected<std::vector<uint8_t>, std::error_code> UserProtection::protect(std::span<const uint8_t> plain,
                                                                             std::span<const uint8_t> entropy) const {
  // Blob sizes are bounded by what the cipher interface takes in one call.
  if (plain.size() > (1u << 30) || entropy.size() > (1u << 20))
    return std::unexpected(std::make_error_code(std::errc::value_too_large));
  Key key;
  if (auto ok = load_key(folder_, true, key); !ok) return std::unexpected(ok.error());

  // For 10 plain bytes: 4 magic, 12 nonce, 10 ciphertext and 16 tag make 42.
  std::vector<uint8_t> out(kMagic.size() + kNonceSize + plain.size() + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  uint8_t* nonce = out.data() + kMagic.size();
  if (!base::fill_random(std::span<uint8_t>(nonce, kNonceSize)))
    return std::unexpected(make_error_code(ProtectErrc::RandomFailed));
  uint8_t* body = nonce + kNonceSize;

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // GCM's final step writes no bytes, so the tag goes at that same place, right after the
  // ciphertext; empty entropy or plain skips its update call.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, kMagic.data(), to_int(kMagic.size())) == 1 &&
            (entropy.empty() ||
             EVP_EncryptUpdate(ctx.get(), nullptr, &len, entropy.data(), to_int(entropy.size())) == 1) &&
            (plain.empty() || EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), to_int(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, to_int(kTagSize), body + plain.size()) == 1;
  if (!ok) return std::unexpected(make_error_code(ProtectErrc::CipherFailed));
  return out;
}

std::expected<std::vector<uint8_t>, std::error_code> UserProtection::unprotect(std::span<const uint8_t> blob,
                                                                               std::span<const uint8_t> entropy) const {
  const auto not_ours = make_error_code(ProtectErrc::NotProtectedForUser);
  // A blob too short or with the wrong magic is reported as not protected for this user before any
  // key is loaded.
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize || !std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
    return std::unexpected(not_ours);
  if (blob.size() > (1u << 30) || entropy.size() > (1u << 20))
    return std::unexpected(std::make_error_code(std::errc::value_too_large));
  Key key;
  // create is false, so unprotect never makes a key; a missing one gives NotProtectedForUser.
  if (auto ok = load_key(folder_, false, key); !ok) return std::unexpected(ok.error());

  const uint8_t* nonce = blob.data() + kMagic.size();
  const uint8_t* body = nonce + kNonceSize;
  // For a 42-byte blob, body_size is 42 - 4 - 12 - 16 = 10.
  std::size_t body_size = blob.size() - kMagic.size() - kNonceSize - kTagSize;
  std::array<uint8_t, kTagSize> tag{};
  std::copy_n(body + body_size, kTagSize, tag.begin());
  std::vector<uint8_t> out(body_size);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ready = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
               EVP_DecryptUpdate(ctx.get(), nullptr, &len, kMagic.data(), to_int(kMagic.size())) == 1 &&
               (entropy.empty() ||
                EVP_DecryptUpdate(ctx.get(), nullptr, &len, entropy.data(), to_int(entropy.size())) == 1) &&
               (body_size == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, to_int(body_size)) == 1) &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, to_int(kTagSize), tag.data()) == 1;
  if (!ready) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(make_error_code(ProtectErrc::CipherFailed));
  }
  // A tag mismatch shows only here and is reported like a wrong magic; the partly decrypted output
  // is wiped first.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + body_size, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(not_ours);
  }
  return out;
}

}  // namespace vt::platform
