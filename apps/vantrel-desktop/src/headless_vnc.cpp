// Placeholder until this mode is built: it says so and fails.
#include "headless_vnc.h"

#include "entry.h"

namespace vt::app {

int run_headless_vnc(const Options&) { return mode_not_built(mode_name(Mode::HeadlessVnc)); }

}  // namespace vt::app
