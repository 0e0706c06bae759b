#include "vt/platform/heap.h"

#include <malloc.h>

namespace vt::platform {

void keep_heap_for_reuse() {
  // glibc's own ceilings for its adaptive thresholds on 64-bit systems.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace vt::platform
