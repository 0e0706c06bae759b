/*
 * On Windows, keep_heap_for_reuse does nothing at all.
 */
#include "vt/platform/heap.h"

namespace vt::platform {

void keep_heap_for_reuse() {}

}  // namespace vt::platform
