#pragma once
// What the file primitives' shared part gives their system forms.
#include <filesystem>
#include <vector>

namespace vt::base::detail {

// A fresh name beside `target` for `write_file_atomic` to write through:
// "<target name>.<12 random hex digits>.tmp".
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// The folder of `target` ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& target);

// What stands beside `target` under a name of its temporary files; the
// platform's `remove_stale_temporaries` decides which may go.
std::vector<std::filesystem::path> temporaries_of(const std::filesystem::path& target);

}  // namespace vt::base::detail
