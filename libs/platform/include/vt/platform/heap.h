#pragma once
// How the C heap hands freed memory back to the system, for a process that
// draws frames.
//
// glibc gives freed memory at the top of its heap back to the system at once
// and maps every block over 128 KiB on its own, until its adaptive thresholds
// have grown. Software OpenGL (Mesa's llvmpipe) allocates a frame's command
// memory anew in 64 KiB blocks, tens of KiB for each draw whose state
// changed, and frees it once the frame is drawn: each frame then pays the page
// faults of fresh memory again (some 25 µs each on a virtual machine: tens of
// milliseconds a frame for a shrunk huge screen drawn in a few hundred
// tiles). `keep_heap_for_reuse` sets from the start the thresholds that
// glibc's adaptive scheme reaches at its most: blocks up to 32 MiB come from
// the heap, and up to 64 MiB of freed memory stays there for reuse.
// On Windows the window draws with the display driver's OpenGL (there is no
// software OpenGL 3.3 there to fall back on): nothing to do.
namespace vt::platform {

void keep_heap_for_reuse();

}  // namespace vt::platform
