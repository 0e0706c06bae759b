#pragma once
// Large memory given back to the system off the calling thread.
//
// Unmapping a block of hundreds of MiB takes tens to hundreds of
// milliseconds, and so does handing a heap's free pages back: work the
// window's thread must never do, whichever thread happens to drop the last
// reference to a session's large buffers. Their owners hand them here.
#include <chrono>
#include <cstddef>
#include <functional>

namespace vt::base {

// Blocks of this size or more go back on a thread of their own.
inline constexpr std::size_t kReleaseAsideBytes = std::size_t{64} << 20;

// Runs `drop` (which frees something large) on a short-lived thread
// "vantrel-release"; on the calling thread when no thread can be started.
void release_aside(std::function<void()> drop);

// After `delay`, hands the C heap's free pages back to the system on a
// short-lived thread "vantrel-release" (glibc keeps up to its trim threshold
// free at the top of each arena, and any amount below a block in use: a
// session's textures, decoders and buffers leave hundreds of MiB there). The
// heap stays locked while that runs, so the delay lets the frames right after
// the release go first. Nothing where the C library keeps nothing.
void trim_heap_aside(std::chrono::milliseconds delay);

}  // namespace vt::base
