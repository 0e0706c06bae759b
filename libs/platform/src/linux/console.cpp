#include "vt/platform/console.h"

namespace vt::platform {

void attach_parent_console() {}

bool standard_error_reaches_someone() { return true; }

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace vt::platform
