#include "vt/base/release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <system_error>
#include <thread>

#include "vt/base/thread.h"

namespace vt::base {

void release_aside(std::function<void()> drop) {
  // Moved, never copied, all the way into the thread: a copy of what `drop`
  // holds would be a second large block. Without a thread, what it holds is
  // freed here as the arguments go.
  try {
    spawn_named("vantrel-release", [drop = std::move(drop)]() mutable {
      std::this_thread::sleep_for(kReleaseDelay);
      if (drop) drop();
    }).detach();
  } catch (const std::system_error&) {
  }
}

void trim_heap_aside() {
#if defined(__GLIBC__)
  try {
    spawn_named("vantrel-release", [] {
      std::this_thread::sleep_for(kReleaseDelay);
      malloc_trim(0);
    }).detach();
  } catch (const std::system_error&) {
  }
#endif
}

}  // namespace vt::base
