#pragma once
// The Windows part of the interface language.
#include <cstdint>
#include <optional>
#include <string>

namespace vt::platform {

// The locale name of a Windows language identifier ("it-IT" for 0x0410), none
// when Windows knows no name for it.
std::optional<std::string> locale_name_of_language(uint16_t language_id);

}  // namespace vt::platform
