#include "vt/base/release.h"

namespace vt::base {

// Blocks as large as a session's buffers come straight from VirtualAlloc in
// the Windows heap and go back as they are freed: nothing to trim.
void trim_heap_aside() {}

}  // namespace vt::base
