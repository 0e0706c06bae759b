/*
 * Tests the strict JSON reader and writer: which documents parse at all, how strings and bounded
 * integers are decoded, the nesting limit, record and unit-variant reading, error positions, and
 * string writing. Every document goes through read_json_document with a callback that reads
 * exactly one value from a JsonReader. Anything left after that value is then a Trailing error.
 * read_pair shows the record pattern: read_record matches each key against kKeys and calls the
 * callback with its index. Callbacks report failures by returning std::unexpected with the inner
 * error.
 */
#include "vt/store/strict_json.h"

#include <gtest/gtest.h>

#include <array>

using namespace vt::store;

namespace {

// Reads one value of any shape by skipping it, as a whole document.
JsonResult<void> skip_document(std::string_view text) {
  // skip_value accepts a well-formed value of any shape, so this helper tests syntax alone, never
  // structure.
  return read_json_document(text, [](JsonReader& r) { return r.skip_value(); });
}

// Succeeds only when the whole document is a single JSON string, and returns its bytes with
// escapes resolved.
JsonResult<std::string> string_document(std::string_view text) {
  return read_json_document(text, [](JsonReader& r) { return r.read_string(); });
}

// Puts all openers before all closers, so the result nests depth levels deep; nested(2, "[", "]")
// gives "[[]]".
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// A record of two fields that counts nesting through `read_string_list`.
constexpr std::array<std::string_view, 2> kKeys{"a", "b"};

// Field a is filled for kKeys index 0 and field b for index 1.
struct Pair {
  std::string a;
  std::vector<std::string> b;
};

// As RecordForms shows, read_record accepts an object whose keys may come in any order and skips
// unknown keys. It also accepts an array whose elements fill the fields in key order, and fields
// left out keep their defaults.
JsonResult<Pair> read_pair(JsonReader& r) {
  Pair p;
  // The lambda captures p by reference, so each field is stored in the result as soon as its value
  // is read.
  auto seen = read_record(r, kKeys, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    if (i == 0) {
      auto s = rr.read_string();
      // The string's error is rewrapped because the callback's result type is JsonResult<void>,
      // not JsonResult<std::string>.
      if (!s) return std::unexpected(s.error());
      p.a = *s;
    } else {
      auto l = read_string_list(rr);
      if (!l) return std::unexpected(l.error());
      p.b = *l;
    }
    return {};
  });
  // On failure the partly filled Pair is dropped and only the error is returned.
  if (!seen) return std::unexpected(seen.error());
  return p;
}

}  // namespace

// Each text is skipped as a whole document, and ok says whether that must succeed. Rejected cases
// include leading zeros, trailing commas, bare keys, comments, raw control characters, bad or
// short escapes, lone surrogates and invalid UTF-8 in strings or keys.
TEST(StrictJson, GrammarTable) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"null", true},
      {" \t\r\n{ \"x\" : [1, -2.5e+3, true, false, null, \"s\", {}] } \n", true},
      {"[]", true},
      {"{}", true},
      {"0", true},
      {"-0.0e0", true},
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"{} {}", false},           // a second value
      {"{} x", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"nul", false},
      {"True", false},
      {"\"abc", false},
      {"\"a\tb\"", false},       // raw control character
      {"\"\\x\"", false},        // bad escape
      {"\"\\u12\"", false},      // short escape
      {"\"\\ud800\"", false},    // lone leading surrogate
      {"\"\\udc00\"", false},    // lone trailing surrogate
      {"\"\xC3\x28\"", false},   // invalid UTF-8
      {"\"\xED\xA0\x80\"", false},  // encoded surrogate
      {"{\"\xFF\":1}", false},   // invalid UTF-8 in a key
      {"[", false},
      {"{", false},
      {"{\"a\":", false},
      {"/* c */ {}", false},
  };
  for (const auto& c : cases) {
    // Streaming the text into the assertion names the failing case in the test output.
    EXPECT_EQ(skip_document(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(StrictJson, StringsResolveEscapes) {
  // Covers every short escape; \/ decodes to a plain slash.
  EXPECT_EQ(*string_document(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(*string_document(R"("\u00e9\u20AC\ud83d\ude00")"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(*string_document("\"caf\xC3\xA9\""), "caf\xC3\xA9");
  EXPECT_EQ(*string_document(R"("\u0000")"), std::string(1, '\0'));
}

// read_unsigned(max) takes only plain integer literals. A fraction or exponent, even with an
// integral value, or any non-number is a Type error. A negative value or one above max, including
// one too long for 64 bits, is a Value error.
TEST(StrictJson, IntegersTable) {
  struct Case {
    std::string_view text;
    uint64_t max;
    std::optional<uint64_t> value;
    JsonErrorKind kind;
  };
  const Case cases[] = {
      {"65535", 65535, 65535, {}},
      {"0", 65535, 0, {}},
      {"65536", 65535, std::nullopt, JsonErrorKind::Value},
      {"-1", 65535, std::nullopt, JsonErrorKind::Value},
      {"5900.0", 65535, std::nullopt, JsonErrorKind::Type},
      {"59e2", 65535, std::nullopt, JsonErrorKind::Type},
      {"\"5900\"", 65535, std::nullopt, JsonErrorKind::Type},
      {"null", 65535, std::nullopt, JsonErrorKind::Type},
      {"4294967295", 4294967295u, 4294967295u, {}},
      {"99999999999999999999999", 4294967295u, std::nullopt, JsonErrorKind::Value},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    // The reader is used directly, not through read_json_document, so nothing after the number is
    // checked here.
    auto v = r.read_unsigned(c.max);
    if (c.value) {
      ASSERT_TRUE(v.has_value()) << c.text;
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error().kind, c.kind) << c.text;
    }
  }
  struct SignedCase {
    std::string_view text;
    std::optional<int64_t> value;
  };
  // Both ends of the int64 range are accepted and one past either end is rejected; fraction and
  // exponent forms fail as they do for unsigned.
  const SignedCase signed_cases[] = {
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"1E3", std::nullopt},
  };
  for (const auto& c : signed_cases) {
    JsonReader r(c.text);
    auto v = r.read_signed();
    // For the signed cases only success or failure is compared, not the error kind.
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value);
    }
  }
}

TEST(StrictJson, NestingLimitAppliesToReadValuesNotSkippedOnes) {
  // 127 levels of arrays read through the record reader's element loop.
  auto read_nested = [](JsonReader& r) -> JsonResult<void> {
    std::size_t levels = 0;
    // Enters arrays while the next token is another array, counting them in levels; the innermost
    // array of nested(n) is empty, so next_element reports no element there and the loop stops.
    while (r.peek() == JsonToken::Array) {
      if (auto b = r.begin_array(); !b) return b;
      ++levels;
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    // Makes one further next_element call for each of the levels - 1 outer arrays, so every
    // closing bracket is consumed before the document ends.
    for (std::size_t i = 1; i < levels; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
    }
    return {};
  };
  EXPECT_TRUE(read_json_document(nested(127, "[", "]"), read_nested));
  // The 128th begin_array goes past the limit and fails with a Depth error.
  auto deep = read_json_document(nested(128, "[", "]"), read_nested);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, JsonErrorKind::Depth);

  // A skipped member may nest far deeper without recursion.
  std::string doc = "{\"a\":\"x\",\"unknown\":" + nested(100000, "[", "]") + "}";
  auto pair = read_json_document(doc, read_pair);
  ASSERT_TRUE(pair) << pair.error().to_string();
  EXPECT_EQ(pair->a, "x");
  // Each opener {"k": is five characters, so inserting "1" at offset 250000 puts a value between
  // the last opener and the first closer, which makes the document valid.
  EXPECT_TRUE(skip_document(nested(50000, "{\"k\":", "}").replace(50000 * 5, 0, "1")));
}

TEST(StrictJson, RecordForms) {
  // Keys match case-sensitively: "A" and "z" are unknown and are skipped, including z's nested
  // content, and a appears after b.
  auto p = read_json_document(R"({"b":["x",""],"A":1,"z":{"deep":[1,{"k":null}]},"a":"v"})", read_pair);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->a, "v");
  EXPECT_EQ(p->b, (std::vector<std::string>{"x", ""}));

  // In the array form the single element fills a, and b keeps its default empty list.
  auto arr = read_json_document(R"(["v"])", read_pair);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->a, "v");
  EXPECT_TRUE(arr->b.empty());

  // Three elements for a two-field record is a Length error.
  auto too_long = read_json_document(R"(["v",[],3])", read_pair);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, JsonErrorKind::Length);

  // The second b is caught even though another key comes between the two.
  auto dup = read_json_document(R"({"b":[],"a":"1","b":[]})", read_pair);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, JsonErrorKind::DuplicateKey);
  EXPECT_EQ(dup.error().message, "duplicate field `b`");

  // read_string_list rejects a non-string element with a Type error.
  auto wrong = read_json_document(R"({"b":["x",1]})", read_pair);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, JsonErrorKind::Type);

  // A scalar is neither an object nor an array, so read_record fails with a Type error.
  auto scalar = read_json_document("\"v\"", read_pair);
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().kind, JsonErrorKind::Type);

  // The record itself reads fine; read_json_document raises the Trailing error for the second
  // value.
  auto trailing = read_json_document(R"({"a":"v"} {})", read_pair);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, JsonErrorKind::Trailing);
  EXPECT_EQ(trailing.error().message, "trailing characters");
}

// read_unit_variant returns the index of the matched name. It accepts a bare string or an object
// with exactly one member whose value is null.
TEST(StrictJson, UnitVariants) {
  constexpr std::array<std::string_view, 3> names{"automatic", "high", "fast"};
  auto read = [&](std::string_view text) {
    return read_json_document(text, [&](JsonReader& r) { return read_unit_variant(r, names); });
  };
  EXPECT_EQ(*read("\"fast\""), 2u);
  EXPECT_EQ(*read("{\"high\": null}"), 1u);
  // Names match case-sensitively, and the error message lists every allowed name in order.
  auto bad = read("\"High\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, JsonErrorKind::UnknownVariant);
  EXPECT_EQ(bad.error().message, "unknown variant `High`, expected one of `automatic`, `high`, `fast`");
  // The variant object is refused when its value is not null, when it has two members or none, and
  // a null or an array is refused as well.
  EXPECT_FALSE(read("{\"high\": 1}"));
  EXPECT_FALSE(read("{\"high\": null, \"fast\": null}"));
  EXPECT_FALSE(read("{}"));
  EXPECT_FALSE(read("null"));
  EXPECT_FALSE(read("[\"high\"]"));
}

TEST(StrictJson, ErrorPositions) {
  auto e = string_document("\n  \"abc\" x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().line, 2u);
  EXPECT_EQ(e.error().column, 9u);
  EXPECT_EQ(e.error().offset, 9u);
}

TEST(StrictJson, WriteJsonString) {
  std::string out;
  write_json_string(out, "q\"b\\t\tn\ne\x1B/\x7F\xC3\xA9\b\f\r");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\ne\\u001b/\x7F\xC3\xA9\\b\\f\\r\"");
  // What is written reads back unchanged.
  std::string all;
  // Every ASCII byte except NUL, plus one multibyte character, is written and must read back byte
  // for byte.
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xE2\x82\xAC";
  std::string lit;
  write_json_string(lit, all);
  EXPECT_EQ(*string_document(lit), all);
}
