#pragma once
// Large memory given back to the system off the calling thread.
//
// Unmapping a block of hundreds of MiB takes tens to hundreds of
// milliseconds, and so does handing a heap's free pages back: work the
// window's thread must never do, whichever thread happens to drop the last
// reference to a session's large buffers. Their owners hand them here.
#include <cstddef>
#include <functional>

namespace vt::base {

// Blocks of this size or more go back on a thread of their own.
inline constexpr std::size_t kReleaseAsideBytes = std::size_t{64} << 20;

// Runs `drop` (which frees something large; may be empty) on a short-lived
// thread "vantrel-release", which then also hands the C heap's free pages back
// to the system (a session's decoders, textures and buffers leave them). Runs
// `drop` on the calling thread, without the heap's pages, when no thread can
// be started.
void release_aside(std::function<void()> drop);

}  // namespace vt::base
