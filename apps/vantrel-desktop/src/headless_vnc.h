#pragma once
// the headless VNC test: one of the four modes of the program; its result is the exit code.
#include "options.h"

namespace vt::app {

int run_headless_vnc(const Options& options);

}  // namespace vt::app
