// Placeholder until this mode is built: it says so and fails.
#include "discovery/probe_mode.h"

#include "entry.h"

namespace vt::app {

int run_discovery_probe(const Options&) { return mode_not_built(mode_name(Mode::DiscoveryProbe)); }

}  // namespace vt::app
