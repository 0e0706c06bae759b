#include "vt/base/release.h"

#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "release_internal.h"
#include "vt/base/thread.h"

namespace vt::base {

namespace {

std::jthread spawn_release_thread(std::string name, std::function<void()> body) {
  return spawn_named(std::move(name), std::move(body));
}

std::atomic<ReleaseThreadStart> release_thread_start{nullptr};

}  // namespace

void set_release_thread_start(ReleaseThreadStart start) { release_thread_start.store(start); }

bool detail::start_aside(std::function<void()>& work) {
  // Moved, never copied, all the way into the thread: a copy of what `work`
  // holds would be a second large block. It stays ours until the thread has
  // started (a thread that fails to start would destroy what it was given,
  // its work undone), and is the thread's from then on.
  auto held = std::make_unique<std::function<void()>>(std::move(work));
  ReleaseThreadStart start = release_thread_start.load();
  if (start == nullptr) start = spawn_release_thread;
  std::jthread thread;
  try {
    thread = start("vantrel-release", [raw = held.get()] {
      std::unique_ptr<std::function<void()>> taken(raw);
      std::this_thread::sleep_for(kReleaseDelay);
      if (*taken) (*taken)();
    });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (!thread.joinable()) {
    work = std::move(*held);
    return false;
  }
  held.release();
  thread.detach();
  return true;
}

void release_aside(std::function<void()> drop) {
  if (!detail::start_aside(drop) && drop) drop();
}

}  // namespace vt::base
