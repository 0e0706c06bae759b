// Console output on Linux: a terminal takes UTF-8 bytes as they are.
#include "vt/base/console_out.h"

namespace vt::base {

bool is_console(std::FILE*) { return false; }

bool write_text(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

}  // namespace vt::base
