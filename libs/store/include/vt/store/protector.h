#pragma once
// Protection of the store's files at rest.
//
// Every stored secret file is the output of a `Protector` over its plain
// bytes, and the protector's `name` is the file's extension ("secrets.dpapi",
// "store.dpapi"):
//   - `DpapiProtector` ("dpapi") seals the bytes for the current user
//     through vt::platform::UserProtection (DPAPI on Windows, a per-user key
//     file here); every file on disk uses it. Its name stays "dpapi" on every
//     platform, so the files keep their names.
//   - `DevProtector` ("dev") only puts a marker line before the bytes; it
//     serves stores kept in memory, which are never written.
//
// `unprotect` fails with an error that compares equal to
// std::errc::bad_message when the bytes themselves are unusable (not ours,
// damaged, truncated, no marker): owners then set the file aside and start
// empty. Any other error (the user's key cannot be used, say) says nothing
// about the file, which is left alone.
//
// Protectors hold no state of their own and may be called from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "vt/platform/user_protection.h"

namespace vt::store {

using ProtectResult = std::expected<std::vector<uint8_t>, std::error_code>;

class Protector {
 public:
  virtual ~Protector() = default;
  virtual ProtectResult protect(std::span<const uint8_t> plain) const = 0;
  virtual ProtectResult unprotect(std::span<const uint8_t> data) const = 0;
  // A constant short text naming the protection; owners use it in file names.
  virtual std::string_view name() const = 0;
};

// The 24 printable bytes mixed into every blob the program protects for the
// user (a blob made with another entropy does not unprotect).
inline constexpr std::string_view kProtectEntropy = "Vantrel-protected-store1";

class DpapiProtector final : public Protector {
 public:
  // The user's key in its default place.
  DpapiProtector() = default;
  // The user's key in `key_folder` (tests).
  explicit DpapiProtector(std::filesystem::path key_folder) : protection_(std::move(key_folder)) {}
  ProtectResult protect(std::span<const uint8_t> plain) const override;
  ProtectResult unprotect(std::span<const uint8_t> data) const override;
  std::string_view name() const override { return "dpapi"; }

 private:
  platform::UserProtection protection_;
};

// "VANTREL-DEV-KEYCHAIN" and a line feed.
inline constexpr std::string_view kDevMarker = "VANTREL-DEV-KEYCHAIN\n";

class DevProtector final : public Protector {
 public:
  ProtectResult protect(std::span<const uint8_t> plain) const override;
  // Fails with `ProtectorErrc::NotDevKeychain` unless the marker leads.
  ProtectResult unprotect(std::span<const uint8_t> data) const override;
  std::string_view name() const override { return "dev"; }
};

enum class ProtectorErrc {
  NotDevKeychain = 1,  // "not a development keychain" (unusable content)
};
const std::error_category& protector_category();
std::error_code make_error_code(ProtectorErrc e);

// True when an `unprotect` error means the protected bytes are unusable.
inline bool is_unusable_content(const std::error_code& ec) { return ec == std::errc::bad_message; }

}  // namespace vt::store

template <>
struct std::is_error_code_enum<vt::store::ProtectorErrc> : std::true_type {};
