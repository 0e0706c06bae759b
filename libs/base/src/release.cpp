#include "vt/base/release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <system_error>

#include "vt/base/thread.h"

namespace vt::base {

namespace {

// glibc keeps freed memory in its arenas (up to its trim threshold at the top
// of each, and any amount below a block still in use); this gives it back.
void give_heap_back() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

void release_aside(std::function<void()> drop) {
  // Moved, never copied, all the way into the thread: a copy of what `drop`
  // holds would be a second large block. Without a thread, what it holds is
  // freed here as the arguments go.
  try {
    spawn_named("vantrel-release", [drop = std::move(drop)]() mutable {
      if (drop) drop();
      drop = nullptr;
      give_heap_back();
    }).detach();
  } catch (const std::system_error &) {
  }
}

}  // namespace vt::base
