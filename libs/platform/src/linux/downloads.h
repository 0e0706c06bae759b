#pragma once
// The parts of the Linux download folder and "Show in Folder" that touch
// neither the disk nor the bus.
#include <filesystem>
#include <string>
#include <string_view>

namespace vt::platform {

// The download folder's setting alone, without touching the disk: the parsed
// user-dirs.dirs text (may be empty) and the home folder.
std::filesystem::path download_dir_from(std::string_view user_dirs_text, const std::filesystem::path& home);

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace vt::platform
