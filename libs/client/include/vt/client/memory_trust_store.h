#pragma once
// `MemoryTrustStore`: a `crypto::TrustStore` kept only in memory, which the
// application hands to a host session when it has no persistent store. One
// lock around a map from host key to display name; shared by reference count
// and safe to call from any thread. After a holder of its lock failed, it
// trusts nothing new and answers false for every key.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vt/base/locked.h"
#include "vt/crypto/trust.h"

namespace vt::client {

class MemoryTrustStore final : public crypto::TrustStore {
 public:
  bool is_trusted(const std::array<uint8_t, 32>& host_key) override;
  // Stores (or replaces) the name under the key. Never reports an error.
  std::expected<void, std::string> trust(const std::array<uint8_t, 32>& host_key,
                                         std::string_view display_name) override;

  // The name a key is trusted under (none when unknown or the lock is broken).
  std::optional<std::string> name_of(const std::array<uint8_t, 32>& host_key) const;
  std::size_t size() const;

  // For tests of the broken-lock rule.
  void poison_for_test() { hosts_.poison(); }

 private:
  base::Locked<std::map<std::array<uint8_t, 32>, std::string>> hosts_;
};

}  // namespace vt::client
