#include <malloc.h>

#include "vt/base/release.h"

namespace vt::base {

void trim_heap_aside() {
  release_aside([] { malloc_trim(0); });
}

}  // namespace vt::base
