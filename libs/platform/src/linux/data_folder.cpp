#include "vt/platform/data_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace vt::platform {

namespace fs = std::filesystem;

namespace {

// An environment value that is set and not empty.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// XDG base folders must be absolute; a relative value is ignored.
std::expected<fs::path, std::error_code> xdg_folder(const char* variable, const fs::path& under_home) {
  if (const char* v = env_value(variable); v != nullptr && fs::path(v).is_absolute()) return fs::path(v);
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  return *home / under_home;
}

}  // namespace

std::expected<fs::path, std::error_code> home_folder() {
  if (const char* h = env_value("HOME"); h != nullptr && fs::path(h).is_absolute()) return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute())
    return fs::path(found->pw_dir);
  return std::unexpected(std::make_error_code(rc != 0 ? std::errc(rc) : std::errc::no_such_file_or_directory));
}

std::expected<fs::path, std::error_code> default_data_folder() {
  if (const char* app_data = env_value("APPDATA")) return fs::path(app_data) / "Vantrel";
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  return *config / "Vantrel";
}

std::expected<fs::path, std::error_code> default_state_folder() {
  auto state = xdg_folder("XDG_STATE_HOME", fs::path(".local") / "state");
  if (!state) return std::unexpected(state.error());
  return *state / "vantrel";
}

}  // namespace vt::platform
