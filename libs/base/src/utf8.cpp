/*
 * Checks, decodes and repairs UTF-8, and converts it to and from Latin-1 and into text fit for a
 * terminal. `valid_sequence` holds the strict rules (no overlong forms, no surrogates, nothing
 * past U+10FFFF) and reports the maximal subpart of a bad sequence. `utf8_lossy`, `utf8_valid` and
 * `utf8_next` all build on it. The console escapers first repair the text with `utf8_lossy`, then
 * walk it with `utf8_next`.
 */
#include "vt/base/utf8.h"

#include <fmt/core.h>

namespace vt::base {

namespace {

// Length of the valid sequence starting at `p` (1..4), or 0 when invalid; in
// that case `subpart` is the length of the maximal subpart to replace (>= 1).
std::size_t valid_sequence(const uint8_t* p, std::size_t avail, std::size_t& subpart) {
  uint8_t b0 = p[0];
  subpart = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 could only encode ASCII in overlong form, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // E0 needs a second byte of A0 or more to rule out overlong forms; ED stops at 9F to exclude
    // the surrogates U+D800..U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    // F0 starts at 90 to rule out overlong forms; F4 stops at 8F, so nothing exceeds U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // F5..FF and bare continuation bytes 80..BF are no lead; the subpart stays 1.
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    // Input that ends mid-sequence is invalid, and the subpart is then all of it that is present.
    if (i >= avail) return 0;
    uint8_t b = p[i];
    uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Each accepted continuation byte widens the subpart: E2 82 41 gives subpart 2, so one U+FFFD
    // covers E2 82 and 41 is read on its own.
    subpart = i + 1;
  }
  return need;
}

}  // namespace

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  // Only a first guess at the size: each bad subpart grows to three bytes.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t sub = 1;
    std::size_t n = valid_sequence(bytes.data() + i, bytes.size() - i, sub);
    if (n) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    } else {
      // U+FFFD encoded as UTF-8.
      out.append("\xEF\xBF\xBD");
      i += sub;
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool utf8_valid(std::string_view text) {
  auto p = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t sub = 1;
    std::size_t n = valid_sequence(p + i, text.size() - i, sub);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view cut_bytes(std::string_view text, std::size_t limit) {
  return text.substr(0, limit < text.size() ? limit : text.size());
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

char32_t utf8_next(std::string_view text, std::size_t& i) {
  auto p = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t sub = 1;
  std::size_t n = valid_sequence(p + i, text.size() - i, sub);
  // Needs i < text.size(). An invalid byte advances by one only, so each byte of a bad sequence
  // yields its own U+FFFD, unlike in `utf8_lossy`.
  if (n == 0) {
    ++i;
    return U'\uFFFD';
  }
  char32_t c;
  switch (n) {
    case 1: c = p[i]; break;
    case 2: c = ((p[i] & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu); break;
    case 3: c = ((p[i] & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu); break;
    default:
      c = ((p[i] & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
  }
  i += n;
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(utf8_next(text, next))) break;
    begin = next;
  }
  // Scan forward, remembering where the last non-space character ended.
  std::size_t end = begin, i = begin;
  while (i < text.size()) {
    char32_t c = utf8_next(text, i);
    // `end` is set after each non-space character, so trailing spaces fall outside; a bad byte
    // decodes as U+FFFD, which counts as non-space.
    if (!is_unicode_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string latin1_to_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // The top two bits pick C2 or C3: E9 gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::vector<uint8_t> utf8_to_latin1(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<uint8_t>(text[i]);
    // The length comes from the lead byte's bit pattern alone; only the form of the continuation
    // bytes is checked after it.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<uint8_t>(text[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      // A bad lead or a cut-off sequence costs one '?' per byte, and decoding resumes at the next
      // byte.
      out.push_back('?');
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3Fu);
    // Code points above U+00FF, such as U+20AC, become '?'.
    out.push_back(cp <= 0xFF ? static_cast<uint8_t>(cp) : '?');
    i += len;
  }
  return out;
}

bool is_control_or_bidi(char32_t c) {
  // C0 controls, DEL and C1 controls.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Arabic letter mark, left-to-right and right-to-left marks, and the line and paragraph
  // separators.
  if (c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029) return true;
  // The embeddings and overrides, then the isolates.
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool has_control_or_bidi(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (is_control_or_bidi(utf8_next(text, i))) return true;
  }
  return false;
}

namespace {

std::string escape_for_console(std::string_view text, bool quoted) {
  // After the repair, `utf8_next` meets only valid sequences, and each U+FFFD in the output stands
  // where the input had bad bytes.
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + (quoted ? 2 : 0));
  if (quoted) out += '"';
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    const char32_t c = utf8_next(valid, i);
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!is_control_or_bidi(c)) {
      // The character's own bytes are copied unchanged.
      out.append(valid, start, i - start);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::string console_text(std::string_view text) { return escape_for_console(text, false); }

std::string console_quoted(std::string_view text) { return escape_for_console(text, true); }

}  // namespace vt::base
