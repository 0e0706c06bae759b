#pragma once
// the discovery probe: one of the four modes of the program; its result is the exit code.
#include "options.h"

namespace vt::app {

int run_discovery_probe(const Options& options);

}  // namespace vt::app
