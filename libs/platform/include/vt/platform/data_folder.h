#pragma once
// Where this user's files live.
//
// The data folder holds the computer library, the secrets file and the
// identity store. On Windows it is "%APPDATA%\Vantrel"; here "APPDATA" is
// honoured the same way when it is set, and otherwise the XDG config home
// ($XDG_CONFIG_HOME, else ~/.config) joined with "Vantrel" takes its place.
// There is deliberately no fall-back to the shared temporary folder: other
// users can read and pre-create files there.
#include <expected>
#include <filesystem>
#include <system_error>

namespace vt::platform {

// The current user's home folder: $HOME when it is an absolute path, else the
// password database's entry; an error when neither gives one.
std::expected<std::filesystem::path, std::error_code> home_folder();

// The default data folder as described above; an error when no per-user folder
// can be found (no APPDATA, no usable XDG config home and no home folder).
std::expected<std::filesystem::path, std::error_code> default_data_folder();

// The folder for per-user state that must stay out of the data folder (the
// protection key): $XDG_STATE_HOME, else ~/.local/state, joined with "vantrel".
std::expected<std::filesystem::path, std::error_code> default_state_folder();

}  // namespace vt::platform
