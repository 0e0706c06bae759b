// The identity store's text reader takes any bytes; whatever it accepts is
// written back as a text it reads again, unchanged by a second round.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vt/store/desktop_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = vt::store::parse_desktop_store_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto text = vt::store::desktop_store_text(*read);
  auto again = vt::store::parse_desktop_store_text(text);
  if (!again) std::abort();
  if (vt::store::desktop_store_text(*again) != text) std::abort();
  return 0;
}
