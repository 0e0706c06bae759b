#pragma once
// Environment variables for one test, the same on Linux and Windows: set or
// cleared, and put back as they were when the guard goes.
//
// On Windows a variable set to "" is removed (the C runtime knows no empty
// value), which the programs read the same as unset; names and values are
// UTF-8 and reach the wide environment the programs read whole.
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vt::testing {

// The variable that names the system's temporary folder.
#ifdef _WIN32
inline constexpr const char* kTempFolderVariable = "TMP";
#else
inline constexpr const char* kTempFolderVariable = "TMPDIR";
#endif

#ifdef _WIN32
inline std::wstring env_wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}
#endif

inline void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  (void)::_wputenv_s(env_wide(name).c_str(), value ? env_wide(*value).c_str() : L"");
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

inline std::optional<std::string> get_env(const std::string& name) {
#ifdef _WIN32
  const wchar_t* w = ::_wgetenv(env_wide(name).c_str());
  if (w == nullptr) return std::nullopt;
  const std::wstring units(w);
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, units.data(), static_cast<int>(units.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, units.data(), static_cast<int>(units.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
#else
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
#endif
}

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) set_env(name, value);
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) saved_[name] = get_env(name);
    set_env(name, value);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vt::testing
