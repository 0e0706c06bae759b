#pragma once
// What the file primitives' shared part gives their system forms.
#include <cstddef>
#include <string>
#include <string_view>

namespace vt::base::detail {

// Random hex digits that make a temporary file's name unique.
inline constexpr std::size_t kSuffixBytes = 6;
std::string unique_suffix();

// "<target name>.<12 hex digits>.tmp": the names `write_file_atomic` writes through.
bool is_temporary_of(std::string_view name, std::string_view target_name);

}  // namespace vt::base::detail
