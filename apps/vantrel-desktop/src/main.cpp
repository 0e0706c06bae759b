// Process entry of the Vantrel desktop viewer.
#include <cstdio>
#include <string_view>

#include "usage.h"

int main(int argc, char** argv) {
  auto usage = vt::app::usage_text();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(usage.size()), usage.data());
      return 2;
    }
  }
  // The window and the modes without a window are not part of this build yet.
  std::fprintf(stdout, "%.*s\n", static_cast<int>(usage.size()), usage.data());
  return 0;
}
