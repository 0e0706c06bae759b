// The UI fonts on Windows.
#include "vt/ui/theme.h"

#include <windows.h>

#include <filesystem>
#include <string>

namespace vt::ui {
namespace {

std::string utf8_name(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// The folder of the running program.
std::filesystem::path program_folder() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(name).parent_path();
    }
    name.resize(name.size() * 2);
  }
}

std::filesystem::path windows_fonts_folder() {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(dir) / L"Fonts";
}

}  // namespace

// Windows has neither family: the program's folder carries the same files
// (fonts\ beside the .exe, see vt_ui_ship_fonts). Without them the system's
// Segoe UI and Consolas stand in, Segoe UI Symbol adding the arrows and signs.
FontSources default_font_sources() {
  const std::filesystem::path own = program_folder() / L"fonts";
  std::error_code ec;
  if (std::filesystem::is_regular_file(own / L"Inter-Regular.otf", ec)) {
    return {
        {utf8_name(own / L"Inter-Regular.otf"), utf8_name(own / L"DejaVuSans.ttf")},
        {utf8_name(own / L"DejaVuSansMono.ttf"), utf8_name(own / L"DejaVuSans.ttf")},
    };
  }
  const std::filesystem::path system = windows_fonts_folder();
  return {
      {utf8_name(system / L"segoeui.ttf"), utf8_name(system / L"seguisym.ttf")},
      {utf8_name(system / L"consola.ttf"), utf8_name(system / L"seguisym.ttf")},
  };
}

}  // namespace vt::ui
