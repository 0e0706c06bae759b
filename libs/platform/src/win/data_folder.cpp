// Where this user's files live on Windows: the known folders of the profile
// (%APPDATA% for the data folder, as the environment says it, else as the
// shell knows it).
#include "vt/platform/data_folder.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vt::platform {

namespace fs = std::filesystem;

namespace {

// An environment value that is set, not empty and an absolute path.
std::optional<fs::path> env_folder(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  if (v == nullptr || *v == L'\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::expected<fs::path, std::error_code> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr) || path == nullptr) {
    ::CoTaskMemFree(path);
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

std::expected<fs::path, std::error_code> folder(const wchar_t* variable, REFKNOWNFOLDERID id) {
  if (auto from_env = env_folder(variable)) return *from_env;
  return known_folder(id);
}

}  // namespace

std::expected<fs::path, std::error_code> home_folder() { return folder(L"USERPROFILE", FOLDERID_Profile); }

std::expected<fs::path, std::error_code> default_data_folder() {
  auto app_data = folder(L"APPDATA", FOLDERID_RoamingAppData);
  if (!app_data) return std::unexpected(app_data.error());
  return *app_data / "Vantrel";
}

std::expected<fs::path, std::error_code> default_state_folder() {
  auto local = folder(L"LOCALAPPDATA", FOLDERID_LocalAppData);
  if (!local) return std::unexpected(local.error());
  return *local / "Vantrel";
}

}  // namespace vt::platform
