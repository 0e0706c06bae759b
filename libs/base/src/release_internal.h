#pragma once
// What the release thread's shared part gives the heap trim of each system.
#include <functional>

namespace vt::base::detail {

// Starts `work` `kReleaseDelay` later on a release thread, and takes it
// there; false, and `work` left as it was given, when no thread could start.
bool start_aside(std::function<void()>& work);

}  // namespace vt::base::detail
