// Received files on Windows: the Downloads known folder, and Explorer showing
// one file selected.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>

#include "../reveal.h"
#include "vt/platform/downloads.h"

namespace vt::platform {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> existing_folder(const fs::path& p) {
  std::error_code ec;
  if (p.is_absolute() && fs::is_directory(p, ec)) return p;
  return std::nullopt;
}

std::optional<fs::path> known_downloads() {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && path != nullptr) out = existing_folder(fs::path(path));
  ::CoTaskMemFree(path);
  return out;
}

std::optional<fs::path> profile_downloads() {
  const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
  if (profile == nullptr || *profile == L'\0') return std::nullopt;
  return existing_folder(fs::path(profile) / L"Downloads");
}

std::string hresult_text(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " failed (" + code + ")";
}

// The shell's own way: the file's item selected in its folder's window. No
// text is parsed on the way.
std::optional<std::string> open_and_select(const fs::path& file) {
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  PIDLIST_ABSOLUTE item = nullptr;
  HRESULT hr = ::SHParseDisplayName(file.c_str(), nullptr, &item, 0, nullptr);
  if (SUCCEEDED(hr)) {
    hr = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ::CoTaskMemFree(item);
  }
  if (SUCCEEDED(init)) ::CoUninitialize();
  if (FAILED(hr)) return hresult_text("SHOpenFolderAndSelectItems", hr);
  return std::nullopt;
}

// explorer.exe from the Windows folder with the one argument /select,"path".
// A Windows path holds no double quote, so the quoted path is read back
// whole; anything else is refused rather than passed on.
std::optional<std::string> start_explorer(const fs::path& file) {
  const std::wstring& path = file.native();
  if (path.find_first_of(L"\"\r\n") != std::wstring::npos || path.empty()) return "not a file path";
  wchar_t windows[MAX_PATH] = {};
  const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "no Windows folder";
  const std::wstring program = std::wstring(windows) + L"\\explorer.exe";
  std::wstring command = L"explorer.exe /select,\"" + path + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return "explorer.exe could not be started (error " + std::to_string(::GetLastError()) + ")";
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return std::nullopt;
}

}  // namespace

fs::path default_download_dir() {
  if (auto known = known_downloads()) return *known;
  if (auto profile = profile_downloads()) return *profile;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path(L"C:\\Windows\\Temp") : temp;
}

void reveal_in_file_manager(fs::path file, std::function<void(std::optional<std::string>)> done) {
  reveal_off_thread(std::move(file), open_and_select, start_explorer, std::move(done));
}

}  // namespace vt::platform
