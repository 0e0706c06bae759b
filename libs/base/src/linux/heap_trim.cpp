#include <malloc.h>

#include <functional>

#include "../release_internal.h"
#include "vt/base/release.h"

namespace vt::base {

void trim_heap_aside() {
  // Without a thread the pages stay with the heap: a trim only helps, and the
  // calling thread never waits for one.
  std::function<void()> trim = [] { malloc_trim(0); };
  detail::start_aside(trim);
}

}  // namespace vt::base
