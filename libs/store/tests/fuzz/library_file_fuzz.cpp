// The library file reader on arbitrary bytes: never crashes, and whatever it
// accepts is written and read back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vt/store/library_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = vt::store::library_file_from_json(bytes);
  if (!file) return 0;
  std::string written = vt::store::library_file_to_json(file->computers, file->settings);
  auto again = vt::store::library_file_from_json(written);
  if (!again || again->computers != file->computers || again->settings != file->settings) std::abort();
  return 0;
}
