#pragma once
// Data protection for the current user, in place of Windows DPAPI.
//
// `protect` seals bytes so that only the same user can `unprotect` them; any
// other blob (another user's, another entropy's, a damaged or truncated one)
// fails. The seal is AES-256-GCM under a 32-byte per-user key kept in its own
// file, outside the data folder, so copying the data folder alone reveals
// nothing:
//
//   key folder  <state folder> (default ~/.local/state/vantrel), mode 0700
//   key file    <key folder>/protect.key, mode 0600, 32 random bytes
//
// The key is created on first `protect`. An existing key is used only when the
// folder and the file belong to this user and nobody else may read or write
// them; otherwise both operations fail and nothing is changed. A key file that
// exists but cannot be read, or has the wrong length, is an error: it is never
// replaced by a new key, since that would make every protected file unreadable.
//
// Blob layout: "VTP1", a 12-byte nonce, the ciphertext, the 16-byte tag; the
// magic and the caller's entropy are authenticated as associated data.
//
// Stateless apart from the file system: safe to call from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace vt::platform {

enum class ProtectErrc {
  // The blob cannot be ours: too short, wrong magic, or its tag does not
  // verify under this user's key and the entropy (another user, another
  // entropy, damaged data). Also when this user has no key yet. These compare
  // equal to std::errc::bad_message: the content is unusable.
  NotProtectedForUser = 1,
  // The key folder or file belongs to another user or is open to others.
  KeyNotPrivate,
  // The key file exists but cannot be read, or is not 32 bytes long.
  KeyUnreadable,
  // No per-user folder for the key could be found.
  NoKeyFolder,
  // The system random source failed.
  RandomFailed,
  // The cipher library failed.
  CipherFailed,
};

const std::error_category& protect_category();
std::error_code make_error_code(ProtectErrc e);

// The key folder used when none is given (see above).
std::expected<std::filesystem::path, std::error_code> default_key_folder();

class UserProtection {
 public:
  // Uses `default_key_folder()`.
  UserProtection();
  // Uses the key in `key_folder` (tests keep theirs in a temporary folder).
  explicit UserProtection(std::filesystem::path key_folder);

  std::expected<std::vector<uint8_t>, std::error_code> protect(std::span<const uint8_t> plain,
                                                               std::span<const uint8_t> entropy) const;
  std::expected<std::vector<uint8_t>, std::error_code> unprotect(std::span<const uint8_t> blob,
                                                                 std::span<const uint8_t> entropy) const;

  // The key file's path, or why there is none.
  std::expected<std::filesystem::path, std::error_code> key_path() const;

 private:
  std::expected<std::filesystem::path, std::error_code> folder_;
};

}  // namespace vt::platform

template <>
struct std::is_error_code_enum<vt::platform::ProtectErrc> : std::true_type {};
