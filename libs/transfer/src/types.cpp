#include <fmt/core.h>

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
}

std::string sanitize_file_name(std::string_view offered) {
  // Names arrive decoded leniently; make sure of valid UTF-8 before counting characters.
  std::string name = base::utf8_lossy(offered);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '-';
  std::string_view rest = base::trim_unicode_space(name);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  if (rest.empty()) return "File";
  std::size_t i = 0, chars = 0;
  while (i < rest.size() && chars < kMaxNameChars) {
    base::utf8_next(rest, i);
    ++chars;
  }
  return std::string(rest.substr(0, i));
}

}  // namespace vt::transfer
