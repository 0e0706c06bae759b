#pragma once
// A request for a new frame of the window: a shared, thread-safe callable
// that any thread may call at any time, also after the window is gone.
#include <functional>
#include <memory>

namespace vt::base {

using RepaintHook = std::shared_ptr<const std::function<void()>>;

}  // namespace vt::base
