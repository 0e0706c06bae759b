// Windows reports each key as it was pressed and released: nothing to mend.
#include <utility>

#include "vt/platform/key_order.h"

namespace vt::platform {

KeyOrderGuard& KeyOrderGuard::operator=(KeyOrderGuard&& other) noexcept {
  if (this != &other) installed_ = std::exchange(other.installed_, false);
  return *this;
}

KeyOrderGuard::~KeyOrderGuard() = default;

KeyOrderGuard keep_key_order() { return KeyOrderGuard{}; }

}  // namespace vt::platform
