#pragma once
// Lenient UTF-8: texts from the network and from files are decoded without
// rejection, each invalid sequence becoming one U+FFFD (the "maximal subpart"
// rule of Unicode, as most decoders apply it); encoders cut texts at a byte
// limit wherever it falls.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vt::base {

// Valid UTF-8 made from `bytes`: each maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);
// A path as valid UTF-8 for messages (its bytes on Linux, its UTF-16 on
// Windows), each invalid part becoming U+FFFD.
std::string path_utf8_lossy(const std::filesystem::path& path);

// Paths and our (UTF-8) strings: every path made from a std::string or turned
// into one goes through these. A plain conversion would read and write the
// ANSI code page on Windows; on Linux the bytes pass unchanged both ways.
std::filesystem::path path_from_utf8(std::string_view text);
// The path's text as UTF-8 (on Windows an unpaired surrogate becomes U+FFFD).
std::string utf8_from_path(const std::filesystem::path& path);

// True when `text` is well-formed UTF-8.
bool utf8_valid(std::string_view text);

// The first `limit` bytes of `text` (the cut may fall inside a character).
std::string_view cut_bytes(std::string_view text, std::size_t limit);

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary (for texts shown to people, never half a character).
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

// The code point starting at byte `i` of well-formed UTF-8 `text`; advances `i`
// past it. Malformed input yields U+FFFD for one byte.
char32_t utf8_next(std::string_view text, std::size_t& i);

// Latin-1 to UTF-8: each byte becomes the code point of the same value.
std::string latin1_to_utf8(std::span<const uint8_t> bytes);
// UTF-8 to Latin-1, one byte per code point: up to U+00FF that byte, else
// '?'. A byte that does not start a valid UTF-8 sequence counts as one code point.
std::vector<uint8_t> utf8_to_latin1(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// True for the characters that steer how a terminal or a text display shows
// what follows instead of standing for themselves: C0 controls, DEL, C1
// controls (U+0080-U+009F: CSI, OSC and NEL among them), the line and
// paragraph separators (U+2028, U+2029) and the bidirectional formatting
// characters (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069).
bool is_control_or_bidi(char32_t c);

// True when `text` holds a character `is_control_or_bidi` picks out.
bool has_control_or_bidi(std::string_view text);

// Text from outside (a host, a server, the network, a link) made safe for a
// console line: invalid UTF-8 becomes U+FFFD (a lone byte 0x9B is CSI to an
// 8-bit terminal), and every character `is_control_or_bidi` picks out
// becomes an escape: "\n", "\r", "\t", "\0", else "\u{hex}".
std::string console_text(std::string_view text);

// `console_text` between double quotes, with the quote and the backslash
// escaped by a backslash as well.
std::string console_quoted(std::string_view text);

}  // namespace vt::base
