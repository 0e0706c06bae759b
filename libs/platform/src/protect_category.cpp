/*
 * Defines the error category for protection failures and the key folder that UserProtection uses
 * by default. make_error_code ties each ProtectErrc to one shared category, and the default
 * constructor takes the state folder, turning its absence into NoKeyFolder.
 */
#include "vt/platform/user_protection.h"

#include <string>

#include "vt/platform/data_folder.h"

// What every form of the protection shares: its errors and its key folder.
namespace vt::platform {

namespace fs = std::filesystem;

namespace {

class ProtectCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vt.protect"; }
  std::string message(int value) const override {
    switch (static_cast<ProtectErrc>(value)) {
      case ProtectErrc::NotProtectedForUser:
        return "the data was not protected for this user";
      case ProtectErrc::KeyNotPrivate:
        return "the protection key is not private to this user";
      case ProtectErrc::KeyUnreadable:
        return "the protection key cannot be read";
      case ProtectErrc::NoKeyFolder:
        return "no folder for the protection key";
      case ProtectErrc::RandomFailed:
        return "the system random source failed";
      case ProtectErrc::CipherFailed:
        return "the cipher failed";
    }
    // Values outside the enum fall through the switch to this generic text.
    return "protection error";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    // NotProtectedForUser compares equal to std::errc::bad_message; every other value is a
    // condition of this category only.
    if (static_cast<ProtectErrc>(value) == ProtectErrc::NotProtectedForUser)
      return std::make_error_condition(std::errc::bad_message);
    return {value, *this};
  }
};

}  // namespace

const std::error_category& protect_category() {
  // Never destroyed: an error code may still be compared by a thread that
  // outlives the static objects at exit.
  static const ProtectCategory& category = *new ProtectCategory;
  return category;
}

std::error_code make_error_code(ProtectErrc e) { return {static_cast<int>(e), protect_category()}; }


std::expected<fs::path, std::error_code> default_key_folder() {
  auto folder = default_state_folder();
  if (!folder) return std::unexpected(make_error_code(ProtectErrc::NoKeyFolder));
  return folder;
}

// A missing state folder is kept as the NoKeyFolder error and returned by each later protect,
// unprotect or key_path call.
UserProtection::UserProtection() : folder_(default_key_folder()) {}

UserProtection::UserProtection(fs::path key_folder) : folder_(std::move(key_folder)) {}

}  // namespace vt::platform
