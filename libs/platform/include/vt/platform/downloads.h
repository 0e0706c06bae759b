#pragma once
// Where received files land, and showing one of them in the desktop's file
// manager.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vt::platform {

// The user's download folder: XDG_DOWNLOAD_DIR from user-dirs.dirs in the
// XDG config home (a "$HOME/..." or absolute value), else "Downloads" in the
// home folder. It is created when missing; when it can't be, the system's
// temporary folder. On Windows: the shell's Downloads folder (where the user
// may have moved it), else "Downloads" in %USERPROFILE%, whichever is an
// existing folder first; else the temporary folder.
std::filesystem::path default_download_dir();

// Shows `file` selected in the file manager, off the calling thread: the
// session bus's org.freedesktop.FileManager1.ShowItems, else "xdg-open" on
// its folder. On Windows: Explorer with the file selected, by the shell's
// SHOpenFolderAndSelectItems, else by starting explorer.exe "/select,". `done` runs once, on another thread (or on the caller's when
// no thread can start), with the reason when neither worked.
void reveal_in_file_manager(std::filesystem::path file, std::function<void(std::optional<std::string>)> done);

}  // namespace vt::platform
