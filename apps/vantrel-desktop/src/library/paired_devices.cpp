/*
 * Forgets a paired device: the identity store drops its key first, then the library clears the
 * key's lowercase hex; either failure returns its message.
 */
#include "library/paired_devices.h"

namespace vt::app {

std::optional<std::string> forget_paired_device(store::DesktopStore* desktop_store, store::Library& library,
                                                const store::Key32& key) {
  if (desktop_store != nullptr) {
    if (auto r = store::store_forget_peer(*desktop_store, key); !r) return r.error().message();
  }
  if (auto r = library.forget_host_key(store::hex_lower(key)); !r) return r.error().message();
  return std::nullopt;
}

}  // namespace vt::app
