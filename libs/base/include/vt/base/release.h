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
#include <string>
#include <thread>

namespace vt::base {

// Blocks of this size or more go back on a thread of their own.
inline constexpr std::size_t kReleaseAsideBytes = std::size_t{64} << 20;

// How long the release thread waits before it gives memory back: the frames
// right after a release (a session's last one and the next view's first) go
// first. Unmapping hundreds of MiB slows the process's other threads too (on
// software OpenGL a frame drawn meanwhile took some 35 ms more), and handing
// the heap's pages back holds the heap's lock.
inline constexpr std::chrono::milliseconds kReleaseDelay{400};

// Runs `drop` (which frees something large) `kReleaseDelay` later on a
// short-lived thread "vantrel-release"; at once on the calling thread when no
// thread can be started: what it frees is never kept for good.
void release_aside(std::function<void()> drop);

// `kReleaseDelay` later, hands the C heap's free pages back to the system on
// a short-lived thread "vantrel-release" (glibc keeps up to its trim
// threshold free at the top of each arena, and any amount below a block in
// use: a session's textures, decoders and buffers leave hundreds of MiB
// there). Nothing where the C library keeps nothing, nor when no thread can
// be started: the pages stay with the heap for its next blocks, and the
// calling thread never waits for a trim.
void trim_heap_aside();

// Test seam: how the release thread is started (`spawn_named` while none is
// set). A stand-in that throws std::system_error is a system that has no
// thread to give.
using ReleaseThreadStart = std::jthread (*)(std::string name, std::function<void()> body);
void set_release_thread_start(ReleaseThreadStart start);

}  // namespace vt::base
