#pragma once
// the headless host test: one of the four modes of the program; its result is the exit code.
#include "options.h"

namespace vt::app {

int run_headless_host(const Options& options);

}  // namespace vt::app
