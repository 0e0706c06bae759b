/*
 * Provides a strict pull-style JSON reader over a string_view, together with record, variant and
 * list helpers and a string writer. Callers peek at the next token, then call one typed read:
 * begin_object/next_key or begin_array/next_element to walk containers, read_string, read_bool,
 * read_null or the number readers for scalars, or skip_value to skip an unwanted value. All of
 * them advance the shared pos_, and the containers also share depth_ and a single first_ flag.
 * Errors record the byte offset and derive the line and column from it only when an error is
 * built.
 */
#include "vt/base/text.h"
#include "vt/store/strict_json.h"

#include <fmt/core.h>

#include "vt/base/utf8.h"

namespace vt::store {

namespace {
using base::hex_value;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 becomes 0xC3 0xA9:
// 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Formats the names as a backtick-quoted, comma-separated list for the unknown-variant message.
std::string join_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string JsonError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

// The offset is clamped to the input size. The line and column are found by rescanning from the
// start, so this work happens only when an error is built: each newline increments line and resets
// column to 1, and every other byte increments column.
JsonError JsonReader::error(JsonErrorKind kind, std::string message) const {
  JsonError e;
  e.kind = kind;
  e.message = std::move(message);
  e.offset = pos_ < in_.size() ? pos_ : in_.size();
  for (std::size_t i = 0; i < e.offset; ++i) {
    if (in_[i] == '\n') {
      ++e.line;
      e.column = 1;
    } else {
      ++e.column;
    }
  }
  return e;
}

void JsonReader::skip_ws() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
}

// Classifies the next token from its first non-whitespace byte only. The token body, such as the
// rest of "null", is checked later by the read that consumes it.
JsonToken JsonReader::peek() {
  skip_ws();
  if (pos_ >= in_.size()) return JsonToken::End;
  switch (in_[pos_]) {
    case 'n': return JsonToken::Null;
    case 't':
    case 'f': return JsonToken::Bool;
    case '"': return JsonToken::String;
    case '[': return JsonToken::Array;
    case '{': return JsonToken::Object;
    default: break;
  }
  char c = in_[pos_];
  if (c == '-' || is_digit(c)) return JsonToken::Number;
  return JsonToken::Invalid;
}

// Builds the error reported when the next value has the wrong type, for example "invalid type:
// string, expected a boolean". End of input and an unrecognised byte give EOF and syntax errors
// instead.
JsonError JsonReader::type_error(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case JsonToken::Null: found = "null"; break;
    case JsonToken::Bool: found = "boolean"; break;
    case JsonToken::Number: found = "number"; break;
    case JsonToken::String: found = "string"; break;
    case JsonToken::Array: found = "sequence"; break;
    case JsonToken::Object: found = "map"; break;
    case JsonToken::End: return error(JsonErrorKind::EndOfInput, "EOF while parsing a value");
    case JsonToken::Invalid: return error(JsonErrorKind::Syntax, "expected value");
  }
  return error(JsonErrorKind::Type, fmt::format("invalid type: {}, expected {}", found, expected));
}

// Consumes the word one byte at a time, telling running out of input apart from a mismatching
// byte.
JsonResult<void> JsonReader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
    if (in_[pos_] != c) return std::unexpected(error(JsonErrorKind::Syntax, "expected ident"));
    ++pos_;
  }
  return {};
}

JsonResult<void> JsonReader::read_null() {
  if (peek() != JsonToken::Null) return std::unexpected(type_error("null"));
  return expect_literal("null");
}

// Returns false without consuming anything when the next token is not null, so the caller can read
// another type at the same position.
JsonResult<bool> JsonReader::take_null() {
  if (peek() != JsonToken::Null) return false;
  if (auto r = expect_literal("null"); !r) return std::unexpected(r.error());
  return true;
}

JsonResult<bool> JsonReader::read_bool() {
  if (peek() != JsonToken::Bool) return std::unexpected(type_error("a boolean"));
  bool value = in_[pos_] == 't';
  if (auto r = expect_literal(value ? "true" : "false"); !r) return std::unexpected(r.error());
  return value;
}

// Copies runs of plain bytes into out in bulk and checks each run as UTF-8 when it ends at an
// escape or at the closing quote. Escapes are ASCII, so no multi-byte sequence is split between
// runs. With out null, the string is only validated and skipped. Raw control bytes below 0x20 are
// rejected.
JsonResult<void> JsonReader::scan_string(std::string* out) {
  // pos_ is at the opening quote.
  ++pos_;
  std::size_t run = pos_;  // start of the current run of plain bytes
  auto flush = [&](std::size_t end) -> bool {
    std::string_view plain = in_.substr(run, end - run);
    if (!base::utf8_valid(plain)) return false;
    if (out) out->append(plain);
    return true;
  };
  for (;;) {
    if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing a string"));
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      if (!flush(pos_)) return std::unexpected(error(JsonErrorKind::Syntax, "invalid unicode code point"));
      ++pos_;
      return {};
    }
    if (c < 0x20) return std::unexpected(error(JsonErrorKind::Syntax, "control character found while parsing a string"));
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if (!flush(pos_)) return std::unexpected(error(JsonErrorKind::Syntax, "invalid unicode code point"));
    ++pos_;
    if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing a string"));
    char e = in_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return std::unexpected(error(JsonErrorKind::Syntax, "invalid escape"));
    }
    if (e != 'u') {
      if (out) *out += plain;
      run = pos_;
      continue;
    }
    // Needs four hex digits still in the input; otherwise the escape is invalid. pos_ moves only
    // after all four digits are accepted.
    auto read_hex4 = [&]() -> std::optional<uint32_t> {
      if (in_.size() - pos_ < 4) return std::nullopt;
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        int h = hex_value(in_[pos_ + static_cast<std::size_t>(i)]);
        if (h < 0) return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(h);
      }
      pos_ += 4;
      return v;
    };
    auto unit = read_hex4();
    if (!unit) return std::unexpected(error(JsonErrorKind::Syntax, "invalid escape"));
    uint32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(error(JsonErrorKind::Syntax, "lone trailing surrogate in hex escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (in_.size() - pos_ < 2 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
        return std::unexpected(error(JsonErrorKind::Syntax, "lone leading surrogate in hex escape"));
      }
      pos_ += 2;
      auto low = read_hex4();
      if (!low) return std::unexpected(error(JsonErrorKind::Syntax, "invalid escape"));
      if (*low < 0xDC00 || *low > 0xDFFF) {
        return std::unexpected(error(JsonErrorKind::Syntax, "lone leading surrogate in hex escape"));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
    run = pos_;
  }
}

JsonResult<std::string> JsonReader::read_string() {
  if (peek() != JsonToken::String) return std::unexpected(type_error("a string"));
  std::string out;
  if (auto r = scan_string(&out); !r) return std::unexpected(r.error());
  return out;
}

// Precondition: peek returned Number, so pos_ is on a '-' or a digit. Only the integer part is
// accumulated into magnitude; fraction and exponent digits are only checked and clear integral. A
// leading zero must stand alone, so "0" and "0.5" pass but "01" fails. text keeps the exact source
// span for error messages.
JsonResult<JsonReader::Number> JsonReader::scan_number() {
  Number n;
  std::size_t start = pos_;
  if (in_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (!is_digit(in_[pos_])) return std::unexpected(error(JsonErrorKind::Syntax, "invalid number"));
  if (in_[pos_] == '0') {
    ++pos_;
    if (pos_ < in_.size() && is_digit(in_[pos_])) return std::unexpected(error(JsonErrorKind::Syntax, "invalid number"));
  } else {
    while (pos_ < in_.size() && is_digit(in_[pos_])) {
      auto d = static_cast<uint64_t>(in_[pos_] - '0');
      // Flags overflow before the multiplication could wrap. With UINT64_MAX =
      // 18446744073709551615 and 1844674407370955161 accumulated, a final digit 5 fits, while 6
      // exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160 and sets overflow.
      if (n.magnitude > (UINT64_MAX - d) / 10) n.overflow = true;
      if (!n.overflow) n.magnitude = n.magnitude * 10 + d;
      ++pos_;
    }
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    n.integral = false;
    ++pos_;
    if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
    if (!is_digit(in_[pos_])) return std::unexpected(error(JsonErrorKind::Syntax, "invalid number"));
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    n.integral = false;
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
    if (!is_digit(in_[pos_])) return std::unexpected(error(JsonErrorKind::Syntax, "invalid number"));
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
  n.text = in_.substr(start, pos_ - start);
  return n;
}

// Moves pos_ back to the number's start only while building the error, so line and column point at
// the number, then leaves pos_ just past it.
JsonError JsonReader::number_error(std::size_t start, const Number& n, JsonErrorKind kind, std::string_view what,
                                   std::string_view expected) {
  pos_ = start;  // the error points at the number
  auto e = error(kind, fmt::format("invalid {}: {} `{}`, expected {}", kind == JsonErrorKind::Type ? "type" : "value",
                                   what, n.text, expected));
  pos_ = start + n.text.size();
  return e;
}

// "-0" is accepted as 0, any other negative value is rejected, and so is any fraction or exponent.
// With max UINT32_MAX, "1.0" fails with "invalid type: floating point `1.0`, expected an integer
// from 0 to 4294967295".
JsonResult<uint64_t> JsonReader::read_unsigned(uint64_t max) {
  std::string expected = fmt::format("an integer from 0 to {}", max);
  if (peek() != JsonToken::Number) return std::unexpected(type_error(expected));
  std::size_t start = pos_;
  auto n = scan_number();
  if (!n) return std::unexpected(n.error());
  auto fail = [&](JsonErrorKind kind, std::string_view what) {
    return std::unexpected(number_error(start, *n, kind, what, expected));
  };
  if (!n->integral) return fail(JsonErrorKind::Type, "floating point");
  if (n->negative && n->magnitude != 0) return fail(JsonErrorKind::Value, "integer");
  if (n->overflow || n->magnitude > max) return fail(JsonErrorKind::Value, "integer");
  return n->magnitude;
}

// Positive values go up to INT64_MAX, and negative magnitudes may go one higher to reach
// INT64_MIN. "-0" gives 0.
JsonResult<int64_t> JsonReader::read_signed() {
  constexpr std::string_view expected = "a signed 64-bit integer";
  if (peek() != JsonToken::Number) return std::unexpected(type_error(expected));
  std::size_t start = pos_;
  auto n = scan_number();
  if (!n) return std::unexpected(n.error());
  auto fail = [&](JsonErrorKind kind, std::string_view what) {
    return std::unexpected(number_error(start, *n, kind, what, expected));
  };
  if (!n->integral) return fail(JsonErrorKind::Type, "floating point");
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (n->overflow) return fail(JsonErrorKind::Value, "integer");
  if (!n->negative) {
    if (n->magnitude > kMaxPositive) return fail(JsonErrorKind::Value, "integer");
    return static_cast<int64_t>(n->magnitude);
  }
  if (n->magnitude > kMaxPositive + 1) return fail(JsonErrorKind::Value, "integer");
  // -(2^63) has no positive counterpart: negate in unsigned arithmetic.
  return static_cast<int64_t>(uint64_t{0} - n->magnitude);
}

// Consumes the opening bracket and counts one level, refusing once kMaxJsonDepth levels are open.
// first_ tells the next next_key/next_element that no comma is due yet.
JsonResult<void> JsonReader::enter() {
  if (depth_ >= kMaxJsonDepth) return std::unexpected(error(JsonErrorKind::Depth, "recursion limit exceeded"));
  ++depth_;
  ++pos_;
  first_ = true;
  return {};
}

JsonResult<void> JsonReader::begin_object() {
  if (peek() != JsonToken::Object) return std::unexpected(type_error("a map"));
  return enter();
}

JsonResult<void> JsonReader::begin_array() {
  if (peek() != JsonToken::Array) return std::unexpected(type_error("a sequence"));
  return enter();
}

// Returns an empty optional at '}', closing the level. Otherwise it requires a comma before every
// key except the first, then reads the key and consumes ':', leaving the value for the caller to
// read. One first_ flag serves all levels: a nested close sets it to false, which is right because
// that container was a value in its parent.
JsonResult<std::optional<std::string>> JsonReader::next_key() {
  skip_ws();
  if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing an object"));
  if (in_[pos_] == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return std::optional<std::string>{};
  }
  if (!first_) {
    if (in_[pos_] != ',') return std::unexpected(error(JsonErrorKind::Syntax, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing an object"));
    // "{"a":1,}" is rejected here as a trailing comma.
    if (in_[pos_] == '}') return std::unexpected(error(JsonErrorKind::Syntax, "trailing comma"));
  }
  first_ = false;
  if (in_[pos_] != '"') return std::unexpected(error(JsonErrorKind::Syntax, "key must be a string"));
  std::string key;
  if (auto r = scan_string(&key); !r) return std::unexpected(r.error());
  skip_ws();
  if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing an object"));
  if (in_[pos_] != ':') return std::unexpected(error(JsonErrorKind::Syntax, "expected `:`"));
  ++pos_;
  return std::optional<std::string>{std::move(key)};
}

// The array counterpart of next_key: it returns false after consuming ']', and true when an
// element is ready to be read at pos_.
JsonResult<bool> JsonReader::next_element() {
  skip_ws();
  if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing a list"));
  if (in_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (in_[pos_] != ',') return std::unexpected(error(JsonErrorKind::Syntax, "expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing a list"));
    if (in_[pos_] == ']') return std::unexpected(error(JsonErrorKind::Syntax, "trailing comma"));
  }
  first_ = false;
  return true;
}

// States: expect_value means a value or key comes next, and just_opened allows an immediate
// closer. For example, on {"a":[1,{}]} it reads key a, opens '[', reads 1, reads ',', opens '{',
// closes it as empty, closes ']', then closes '}' and returns once open is empty.
JsonResult<void> JsonReader::skip_value() {
  // Walks the value with an explicit stack of open containers ('[' or '{'),
  // so nesting costs one byte of heap per level and no stack.
  std::vector<char> open;
  bool expect_value = true;  // a value must come next (start, after ':' or ',')
  bool just_opened = false;  // the innermost container has no element yet
  for (;;) {
    skip_ws();
    if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
    char c = in_[pos_];
    if (expect_value) {
      if (just_opened && ((c == ']' && open.back() == '[') || (c == '}' && open.back() == '{'))) {
        // empty container: fall through to the closing logic below
      } else {
        if (!open.empty() && open.back() == '{') {
          // inside an object a value position after '{' or ',' is a key
          if (c != '"') return std::unexpected(error(JsonErrorKind::Syntax, "key must be a string"));
          if (auto r = scan_string(nullptr); !r) return std::unexpected(r.error());
          skip_ws();
          if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing an object"));
          if (in_[pos_] != ':') return std::unexpected(error(JsonErrorKind::Syntax, "expected `:`"));
          ++pos_;
          skip_ws();
          if (pos_ >= in_.size()) return std::unexpected(error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
          c = in_[pos_];
        }
        just_opened = false;
        switch (c) {
          case '[':
          case '{':
            // When limit_skipped_ is set, nesting inside a skipped value counts toward the same
            // kMaxJsonDepth limit as the containers opened through enter.
            if (limit_skipped_ && depth_ + open.size() >= kMaxJsonDepth) {
              return std::unexpected(error(JsonErrorKind::Depth, "recursion limit exceeded"));
            }
            open.push_back(c);
            ++pos_;
            just_opened = true;
            continue;  // expect_value stays true
          case '"':
            if (auto r = scan_string(nullptr); !r) return std::unexpected(r.error());
            break;
          case 'n':
            if (auto r = expect_literal("null"); !r) return r;
            break;
          case 't':
            if (auto r = expect_literal("true"); !r) return r;
            break;
          case 'f':
            if (auto r = expect_literal("false"); !r) return r;
            break;
          default:
            if (c == '-' || is_digit(c)) {
              if (auto r = scan_number(); !r) return std::unexpected(r.error());
              break;
            }
            return std::unexpected(error(JsonErrorKind::Syntax, "expected value"));
        }
        expect_value = false;
        // A scalar at the top of the skip finishes it at once.
        if (open.empty()) return {};
        continue;
      }
    }
    // After a value (or at the end of an empty container): ',' or the closer.
    just_opened = false;
    // Reached after a value, or at once after an empty container's opener. Only a comma or the
    // matching closer may follow.
    char closer = open.back() == '[' ? ']' : '}';
    if (c == closer) {
      ++pos_;
      open.pop_back();
      expect_value = false;
      if (open.empty()) return {};
      continue;
    }
    if (c != ',') {
      return std::unexpected(
          error(JsonErrorKind::Syntax, closer == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
    }
    ++pos_;
    skip_ws();
    // A closer right after the comma is a trailing comma. Anything else is left for the next pass
    // to read as a value or key.
    if (pos_ < in_.size() && in_[pos_] == closer) return std::unexpected(error(JsonErrorKind::Syntax, "trailing comma"));
    expect_value = true;
  }
}

// Only whitespace may follow the top-level value.
JsonResult<void> JsonReader::finish() {
  skip_ws();
  if (pos_ < in_.size()) return std::unexpected(error(JsonErrorKind::Trailing, "trailing characters"));
  return {};
}

// Reads a record either as an array, where element i is field keys[i], or as an object, where
// fields come by name. The result has one bit per field read: with version, computers and settings
// keys, an object holding version and settings returns 0b101 = 5. In the object form, unknown keys
// are skipped and a repeated known key is an error.
JsonResult<uint64_t> read_record(JsonReader& reader, std::span<const std::string_view> keys,
                                 const JsonFieldReader& read_field) {
  uint64_t seen = 0;
  if (reader.peek() == JsonToken::Array) {
    if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
    std::size_t index = 0;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // More array elements than keys is an error reported as a count, for example "invalid length
      // 4, expected at most 3 elements".
      if (index >= keys.size()) {
        return std::unexpected(reader.error(
            JsonErrorKind::Length, fmt::format("invalid length {}, expected at most {} elements", index + 1, keys.size())));
      }
      if (auto r = read_field(index, reader); !r) return std::unexpected(r.error());
      seen |= uint64_t{1} << index;
      ++index;
    }
    return seen;
  }
  if (reader.peek() != JsonToken::Object) return std::unexpected(reader.type_error("a record (map or sequence)"));
  if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t index = keys.size();
    // Linear search; the index stays keys.size() when no name matches.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == **key) {
        index = i;
        break;
      }
    }
    if (index == keys.size()) {
      if (auto r = reader.skip_value(); !r) return std::unexpected(r.error());
      continue;
    }
    if (seen & (uint64_t{1} << index)) {
      return std::unexpected(reader.error(JsonErrorKind::DuplicateKey, fmt::format("duplicate field `{}`", keys[index])));
    }
    if (auto r = read_field(index, reader); !r) return std::unexpected(r.error());
    seen |= uint64_t{1} << index;
  }
  return seen;
}

// Returns the index of a variant name given either as a bare string or as a one-key map whose
// value must be null. With names a and b, both "b" and {"b":null} give 1, while {} and
// {"b":null,"a":null} fail with value errors.
JsonResult<std::size_t> read_unit_variant(JsonReader& reader, std::span<const std::string_view> names) {
  auto unknown = [&](const std::string& text) {
    return std::unexpected(reader.error(JsonErrorKind::UnknownVariant,
                                        fmt::format("unknown variant `{}`, expected one of {}", text, join_names(names))));
  };
  auto lookup = [&](const std::string& text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return std::nullopt;
  };
  JsonToken t = reader.peek();
  if (t == JsonToken::String) {
    auto text = reader.read_string();
    if (!text) return std::unexpected(text.error());
    if (auto i = lookup(*text)) return *i;
    return unknown(*text);
  }
  if (t != JsonToken::Object) return std::unexpected(reader.type_error("a string or a map"));
  if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
  auto key = reader.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(reader.error(JsonErrorKind::Value, "invalid value: empty map, expected a map with a single key"));
  auto index = lookup(**key);
  if (!index) return unknown(**key);
  if (auto r = reader.read_null(); !r) return std::unexpected(r.error());
  auto end = reader.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(reader.error(JsonErrorKind::Value, "invalid value: map with more than one key, expected a map with a single key"));
  return *index;
}

// null gives an empty optional; any other token must be a string.
JsonResult<std::optional<std::string>> read_optional_string(JsonReader& reader) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>{};
  auto s = reader.read_string();
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>{std::move(*s)};
}

// Reads an array whose elements must all be strings; an empty array gives an empty vector.
JsonResult<std::vector<std::string>> read_string_list(JsonReader& reader) {
  std::vector<std::string> out;
  if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto s = reader.read_string();
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace vt::store
