// A program of the window subsystem has no console: the modes without a
// window attach to the console of the program that started them (a command
// prompt), so what they print appears there. Streams already redirected to a
// file or a pipe are kept.
#include "vt/platform/console.h"

#include <windows.h>
#include <shellapi.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "wide.h"

namespace vt::platform {

namespace {

bool has_stream(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void attach_parent_console() {
  const bool out = has_stream(STD_OUTPUT_HANDLE);
  const bool err = has_stream(STD_ERROR_HANDLE);
  if (out && err) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) (void)std::freopen("CONOUT$", "w", stdout);
  if (!err) (void)std::freopen("CONOUT$", "w", stderr);
}

bool standard_error_reaches_someone() {
  // The C runtime's stream: after `attach_parent_console` it may be the
  // console that the process's own standard handle never named.
  const int fd = _fileno(stderr);
  if (fd < 0) return false;
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv + 1, argv + argc};
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win::utf8_from_wide(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace vt::platform
