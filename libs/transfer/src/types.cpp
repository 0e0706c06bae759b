#include <fmt/core.h>

#include "vt/base/files.h"
#include "vt/base/utf8.h"
#include "vt/transfer/types.h"

namespace vt::transfer {

std::string debug_name(const TransferError& e) {
  switch (e.kind) {
    case TransferError::Kind::Canceled: return "Canceled";
    case TransferError::Kind::DeclinedByPeer: return "DeclinedByPeer";
    case TransferError::Kind::CanceledByPeer: return "CanceledByPeer";
    case TransferError::Kind::NotResponding: return "NotResponding";
    case TransferError::Kind::Interrupted: return "Interrupted";
    case TransferError::Kind::WriteFailed: return "WriteFailed";
    case TransferError::Kind::SourceChanged: return "SourceChanged";
    case TransferError::Kind::IncompleteFile: return "IncompleteFile";
    case TransferError::Kind::Other: break;
  }
  std::string quoted = "\"";
  for (char c : e.text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("Other({}\")", quoted);
}

namespace {

constexpr std::size_t kMaxNameChars = 200;

// Characters that never stand in a stored name: those that steer a terminal or
// the direction of displayed text (a name is printed and shown), NUL, and
// those Windows refuses in a file name ('/', '\' and ':' become '-' before).
bool is_unsafe_in_name(char32_t c) {
  return base::is_control_or_bidi(c) || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*';
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A device name of Windows, whatever the letter case, the extension or blanks
// before it: such a file can't be made there (the name opens the device, or
// nothing). CON, PRN, AUX, NUL, the consoles' own CONIN$ and CONOUT$, COM1-9
// and LPT1-9, and COM and LPT with a superscript 1, 2 or 3, which Windows
// reserves as well.
bool is_windows_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += ascii_upper(c);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  std::string_view number = std::string_view(upper).substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3).
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::string sanitize_file_name(std::string_view offered) {
  // Names arrive decoded leniently; make sure of valid UTF-8 before counting characters.
  std::string name = base::utf8_lossy(offered);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':') c = '-';
  std::string_view rest = base::trim_unicode_space(name);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  std::string safe;
  safe.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size();) {
    const std::size_t start = i;
    if (is_unsafe_in_name(base::utf8_next(rest, i))) {
      safe += '-';
    } else {
      safe.append(rest, start, i - start);
    }
  }
  if (safe.empty()) return "File";
  if (is_windows_device_name(safe)) safe.insert(0, "_");
  // At most 200 characters and the file system's 255 bytes, the extension kept.
  safe = base::shorten_file_name(safe, base::kMaxFileNameBytes, kMaxNameChars);
  // Windows drops dots and blanks at the end of a name; none are stored.
  while (!safe.empty() && (safe.back() == '.' || safe.back() == ' ')) safe.pop_back();
  if (safe.empty()) return "File";
  return safe;
}

}  // namespace vt::transfer
