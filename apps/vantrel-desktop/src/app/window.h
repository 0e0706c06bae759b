#pragma once
// the window: one of the four modes of the program; its result is the exit code.
#include "command_line/options.h"

namespace vt::app {

int run_window(const Options& options);

}  // namespace vt::app
