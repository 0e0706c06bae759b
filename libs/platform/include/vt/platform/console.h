#pragma once
// The console of the modes without a window. On Windows a program of the
// window subsystem attaches to its parent's console when it has no standard
// output; here every process already has its terminal's streams, so this is a
// no-op kept for the one call site of the process entry.

namespace vt::platform {

void attach_parent_console();

}  // namespace vt::platform
