#include "vt/base/release.h"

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

}  // namespace vt::base
