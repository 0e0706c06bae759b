// Launch links and address texts from the command line: never crash, and a
// parsed VNC link always has a host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vt/store/directory_rows.h"
#include "vt/store/launch_url.h"
#include "vt/store/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = vt::store::parse_launch_url(text)) {
    if (url->kind == vt::store::LaunchUrl::Kind::Vnc && url->host.empty()) std::abort();
    if (url->kind == vt::store::LaunchUrl::Kind::Connect && url->id.empty()) std::abort();
  }
  (void)vt::store::split_optional_port(text);
  (void)vt::store::address_key(text);
  (void)vt::store::owner_key(text);
  return 0;
}
