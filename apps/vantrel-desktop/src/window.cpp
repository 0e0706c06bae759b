// Placeholder until this mode is built: it says so and fails.
#include "window.h"

#include "entry.h"

namespace vt::app {

int run_window(const Options&) { return mode_not_built(mode_name(Mode::Window)); }

}  // namespace vt::app
