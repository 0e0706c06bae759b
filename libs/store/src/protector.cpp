/*
 * Supplies the error category for protector failures and two Protector implementations that seal
 * and open byte blobs. DpapiProtector forwards both directions to its protection_ member, always
 * with the same fixed entropy bytes. DevProtector only prefixes a marker and strips it again, so
 * its output holds the plain bytes unchanged after the marker.
 */
#include "vt/store/protector.h"

#include <algorithm>
#include <string>

namespace vt::store {

namespace {

// A byte view over kProtectEntropy. protect and unprotect both use it, so data sealed with one
// value can only be opened with that same value.
std::span<const uint8_t> entropy() {
  return {reinterpret_cast<const uint8_t*>(kProtectEntropy.data()), kProtectEntropy.size()};
}

class ProtectorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vt.store.protector"; }
  // Only NotDevKeychain has its own text; every other value gets the generic message.
  std::string message(int value) const override {
    if (static_cast<ProtectorErrc>(value) == ProtectorErrc::NotDevKeychain) return "not a development keychain";
    return "protector error";
  }
  // Every code in this category, whatever its value, maps to the generic bad_message condition.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::bad_message);
  }
};

}  // namespace

const std::error_category& protector_category() {
  // Never destroyed: an error code may still be compared by a thread that
  // outlives the static objects at exit.
  static const ProtectorCategory& category = *new ProtectorCategory;
  return category;
}

// Pairs the enum value with the single category object, so codes made here compare equal by
// category.
std::error_code make_error_code(ProtectorErrc e) { return {static_cast<int>(e), protector_category()}; }

ProtectResult DpapiProtector::protect(std::span<const uint8_t> plain) const {
  return protection_.protect(plain, entropy());
}

ProtectResult DpapiProtector::unprotect(std::span<const uint8_t> data) const {
  return protection_.unprotect(data, entropy());
}

// The output is the marker followed by the plain bytes. An n-byte input gives marker size + n
// bytes.
ProtectResult DevProtector::protect(std::span<const uint8_t> plain) const {
  std::vector<uint8_t> out(kDevMarker.begin(), kDevMarker.end());
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

// Input shorter than the marker, or not starting with it, is rejected as NotDevKeychain. Input
// that is exactly the marker opens to an empty vector.
ProtectResult DevProtector::unprotect(std::span<const uint8_t> data) const {
  if (data.size() < kDevMarker.size() || !std::equal(kDevMarker.begin(), kDevMarker.end(), data.begin()))
    return std::unexpected(make_error_code(ProtectorErrc::NotDevKeychain));
  return std::vector<uint8_t>(data.begin() + static_cast<long>(kDevMarker.size()), data.end());
}

}  // namespace vt::store
