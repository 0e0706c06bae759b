// Placeholder until this mode is built: it says so and fails.
#include "headless_host.h"

#include "entry.h"

namespace vt::app {

int run_headless_host(const Options&) { return mode_not_built(mode_name(Mode::HeadlessHost)); }

}  // namespace vt::app
