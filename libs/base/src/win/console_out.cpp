// Console output on Windows: text to a console goes through WriteConsoleW as
// UTF-16; to anything else as bytes.
#include "vt/base/console_out.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <string>

namespace vt::base {

namespace {

bool write_bytes(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

HANDLE console_of(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return nullptr;
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr || ::GetFileType(h) != FILE_TYPE_CHAR) return nullptr;
  // GetConsoleMode needs read access, which a stream opened for writing on
  // "CONOUT$" lacks; writing nothing tells a console from another character
  // device (NUL, a serial port) just as well.
  DWORD mode = 0;
  DWORD written = 0;
  if (!::GetConsoleMode(h, &mode) && !::WriteConsoleW(h, L"", 0, &written, nullptr)) return nullptr;
  return h;
}

}  // namespace


bool is_console(std::FILE* stream) { return console_of(stream) != nullptr; }

bool write_text(std::FILE* stream, std::string_view text) {
  HANDLE console = console_of(stream);
  if (console == nullptr) return write_bytes(stream, text);
  std::fflush(stream);
  if (text.empty()) return true;
  // Bytes that are no UTF-8 become U+FFFD.
  const int size = static_cast<int>(text.size());
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (units <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), units);
  // A console takes a limited amount at once: write in pieces, never splitting a surrogate pair.
  constexpr std::size_t kPiece = 8192;
  for (std::size_t at = 0; at < wide.size();) {
    std::size_t n = std::min(kPiece, wide.size() - at);
    if (at + n < wide.size() && wide[at + n - 1] >= 0xD800 && wide[at + n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(n), &written, nullptr) || written == 0) {
      return false;
    }
    at += written;
  }
  return true;
}


}  // namespace vt::base
