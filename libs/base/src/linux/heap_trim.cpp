#include <malloc.h>

#include <system_error>
#include <thread>

#include "vt/base/release.h"
#include "vt/base/thread.h"

namespace vt::base {

void trim_heap_aside() {
  try {
    spawn_named("vantrel-release", [] {
      std::this_thread::sleep_for(kReleaseDelay);
      malloc_trim(0);
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace vt::base
