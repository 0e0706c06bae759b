// Data protection for the current user on Windows: DPAPI itself
// (CryptProtectData / CryptUnprotectData). The key belongs to the user's
// logon; there is no key file, so the key folder only answers `key_path`.
#include "vt/platform/user_protection.h"

#include <windows.h>
#include <dpapi.h>

#include <limits>

#include "vt/platform/data_folder.h"

namespace vt::platform {

namespace fs = std::filesystem;

namespace {

// A DPAPI blob: the input side points into the caller's bytes. An empty
// span may have no pointer at all, which DPAPI refuses: it gets a valid one.
DATA_BLOB blob_of(std::span<const uint8_t> bytes) {
  static const BYTE kNothing = 0;
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.empty() ? &kNothing : bytes.data())};
}

// Output blobs belong to the system's heap; their copy is ours, and the
// system's copy of plain text is wiped before it is freed.
std::vector<uint8_t> take(DATA_BLOB& out, bool wipe) {
  std::vector<uint8_t> bytes(out.pbData, out.pbData + out.cbData);
  if (wipe) ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

// Every DPAPI blob starts with fixed fields (its version, the provider's and
// the master key's version and identifier, the flags): what is shorter is
// refused here, as Wine's DPAPI does not return on some cut blobs.
bool looks_like_dpapi(std::span<const uint8_t> blob) {
  constexpr std::size_t kFixedFields = 4 + 16 + 4 + 16 + 4;
  return blob.size() > kFixedFields;
}

bool too_large(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  constexpr std::size_t kMax = std::numeric_limits<DWORD>::max() / 2;
  return a.size() > kMax || b.size() > kMax;
}

}  // namespace

std::expected<fs::path, std::error_code> UserProtection::key_path() const {
  return std::unexpected(make_error_code(ProtectErrc::NoKeyFolder));
}

std::expected<std::vector<uint8_t>, std::error_code> UserProtection::protect(std::span<const uint8_t> plain,
                                                                             std::span<const uint8_t> entropy) const {
  if (too_large(plain, entropy)) return std::unexpected(std::make_error_code(std::errc::value_too_large));
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB salt = blob_of(entropy);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return std::unexpected(make_error_code(ProtectErrc::CipherFailed));
  }
  return take(out, false);
}

std::expected<std::vector<uint8_t>, std::error_code> UserProtection::unprotect(std::span<const uint8_t> blob,
                                                                               std::span<const uint8_t> entropy) const {
  if (too_large(blob, entropy)) return std::unexpected(std::make_error_code(std::errc::value_too_large));
  if (!looks_like_dpapi(blob)) return std::unexpected(make_error_code(ProtectErrc::NotProtectedForUser));
  DATA_BLOB in = blob_of(blob);
  DATA_BLOB salt = blob_of(entropy);
  DATA_BLOB out{};
  // Another user's blob, another entropy, damaged bytes: all the same to the caller.
  if (!::CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &salt, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(make_error_code(ProtectErrc::NotProtectedForUser));
  }
  return take(out, true);
}

}  // namespace vt::platform
