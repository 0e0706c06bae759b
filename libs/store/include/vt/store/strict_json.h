#pragma once
// Strict JSON reading and JSON string writing for the store's records.
//
// Every JSON record the store keeps (computers, the library file, the
// Tailscale credential and device list, the secrets' plain form) is read by
// one set of rules, which this reader enforces:
//   - exactly the JSON grammar (RFC 8259): no comments, no trailing commas,
//     no leading zeros, no raw control characters inside strings;
//   - every string (keys included) is valid UTF-8 after its escapes are
//     resolved; a lone surrogate escape is an error;
//   - integers are read only from numbers written without fraction or
//     exponent, and must fit their field ("invalid value" otherwise);
//   - arrays and objects nest at most `kMaxJsonDepth` levels (values that are
//     skipped are exempt unless the reader is told otherwise: they are walked
//     without recursion);
//   - a record's key given twice is the error "duplicate field `{}`".
//
// `JsonReader` is a pull reader over a byte view: the caller asks for the
// value it expects next, and the reader either consumes it or returns a
// `JsonError` with the position. It never throws and never recurses, so no
// input can exhaust the stack. Plain data, no locks; one reader per thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vt::store {

// Arrays and objects read as values may nest this deep (the same bound the
// readers of the stored files have always had); deeper input is refused before
// it can cost memory or stack.
inline constexpr std::size_t kMaxJsonDepth = 127;

enum class JsonErrorKind : uint8_t {
  Syntax,          // not JSON, bad escape, invalid UTF-8, raw control character
  EndOfInput,      // the input ended inside a value
  Type,            // a value of another JSON type than expected
  Value,           // the right type, a value out of range (integers)
  DuplicateKey,    // a record's key a second time
  UnknownVariant,  // an enumeration text outside its list
  Length,          // an array with more elements than the record has fields
  Depth,           // nesting deeper than kMaxJsonDepth
  Trailing,        // something other than white space after the document
};

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string message;
  std::size_t offset = 0;  // byte offset where the error was noticed
  std::size_t line = 1;    // 1-based line and column of that offset
  std::size_t column = 1;

  // "{message} at line {line} column {column}".
  std::string to_string() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// What the next value is, judged from its first byte.
enum class JsonToken : uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };

class JsonReader {
 public:
  explicit JsonReader(std::string_view input) : in_(input) {}
  // With `limit_skipped`, values skipped by `skip_value` count towards the
  // nesting limit too (for replies whose format bounds every value).
  JsonReader(std::string_view input, bool limit_skipped) : in_(input), limit_skipped_(limit_skipped) {}

  // Skips white space and tells what comes next (nothing is consumed).
  JsonToken peek();

  JsonResult<void> read_null();
  // Consumes a null when one comes next; true when it did.
  JsonResult<bool> take_null();
  JsonResult<bool> read_bool();
  JsonResult<std::string> read_string();
  // An integer 0..=max, written without fraction or exponent.
  JsonResult<uint64_t> read_unsigned(uint64_t max);
  // Any signed 64-bit integer, written without fraction or exponent.
  JsonResult<int64_t> read_signed();
  // Reads and discards one value of any type, however deeply nested.
  JsonResult<void> skip_value();

  // Objects: begin_object(), then next_key() until it gives none (the closing
  // brace, consumed); after each key the caller reads or skips its value.
  JsonResult<void> begin_object();
  JsonResult<std::optional<std::string>> next_key();
  // Arrays: begin_array(), then next_element() until it gives false (the
  // closing bracket, consumed); after each true the caller reads one value.
  JsonResult<void> begin_array();
  JsonResult<bool> next_element();

  // Only JSON white space may remain ("trailing characters" otherwise).
  JsonResult<void> finish();

  std::size_t offset() const { return pos_; }
  std::string_view input() const { return in_; }
  // An error of `kind` at the current position.
  JsonError error(JsonErrorKind kind, std::string message) const;
  // "invalid type: {what was found}, expected {expected}" for the next value.
  JsonError type_error(std::string_view expected);

 private:
  void skip_ws();
  JsonResult<void> expect_literal(std::string_view word);
  JsonResult<void> scan_string(std::string* out);
  struct Number {
    bool negative = false;
    bool integral = true;     // no fraction, no exponent
    bool overflow = false;    // magnitude beyond 64 bits
    uint64_t magnitude = 0;
    std::string_view text;
  };
  JsonResult<Number> scan_number();
  // The error for a number read from `start` that is not the integer `expected`.
  JsonError number_error(std::size_t start, const Number& n, JsonErrorKind kind, std::string_view what,
                         std::string_view expected);
  JsonResult<void> enter();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool first_ = false;  // the container just opened has had no element yet
  bool limit_skipped_ = false;
};

// Reads a record given either as an object of its members (keys matched
// exactly; a key not in `keys` is skipped whole; a key seen twice is the error
// "duplicate field `{}`") or as an array of its values in declared order
// (shorter arrays leave the last fields unread; more values than keys is an
// error). `read_field` is called with the field's index for each value.
// Returns which fields were read (bit i for keys[i]; at most 64 keys).
using JsonFieldReader = std::function<JsonResult<void>(std::size_t index, JsonReader& reader)>;
JsonResult<uint64_t> read_record(JsonReader& reader, std::span<const std::string_view> keys,
                                 const JsonFieldReader& read_field);

// Reads an enumeration given as one of `names` (case-sensitive), or as an
// object with exactly one member whose key is such a name and whose value is
// null. Any other text is "unknown variant `{}`, expected one of `a`, `b`".
JsonResult<std::size_t> read_unit_variant(JsonReader& reader, std::span<const std::string_view> names);

// null (absent) or a string.
JsonResult<std::optional<std::string>> read_optional_string(JsonReader& reader);
// An array whose elements are all strings.
JsonResult<std::vector<std::string>> read_string_list(JsonReader& reader);

// Reads `bytes` as exactly one document with `read`, then requires that only
// white space follows.
template <class F>
auto read_json_document(std::string_view bytes, F&& read) -> decltype(read(std::declval<JsonReader&>())) {
  JsonReader reader(bytes);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// Appends `text` as a JSON string literal: quote and backslash escaped with a
// backslash, \b \t \n \f \r for those bytes, every other byte below 0x20 as
// \u00XX (lower-case hex); everything else (slash, 0x7F, UTF-8) unchanged.
void write_json_string(std::string& out, std::string_view text);

}  // namespace vt::store
