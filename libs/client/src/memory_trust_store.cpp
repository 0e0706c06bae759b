/*
 * Keeps trusted host keys and their display names in a map behind a lock; when the lock reports
 * poisoned, queries answer as if the key were absent and size reports 0.
 */
#include "vt/client/memory_trust_store.h"

namespace vt::client {

bool MemoryTrustStore::is_trusted(const std::array<uint8_t, 32>& host_key) {
  auto hosts = hosts_.lock();
  if (hosts.poisoned()) return false;
  return hosts->contains(host_key);
}

std::expected<void, std::string> MemoryTrustStore::trust(const std::array<uint8_t, 32>& host_key,
                                                         std::string_view display_name) {
  auto hosts = hosts_.lock();
  if (hosts.poisoned()) return {};
  (*hosts)[host_key] = std::string(display_name);
  return {};
}

std::optional<std::string> MemoryTrustStore::name_of(const std::array<uint8_t, 32>& host_key) const {
  auto hosts = hosts_.lock();
  if (hosts.poisoned()) return std::nullopt;
  auto it = hosts->find(host_key);
  if (it == hosts->end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryTrustStore::size() const {
  auto hosts = hosts_.lock();
  return hosts.poisoned() ? 0 : hosts->size();
}

}  // namespace vt::client
