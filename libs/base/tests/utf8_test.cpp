#include "vt/base/utf8.h"

#include <gtest/gtest.h>

using namespace vt::base;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x80", R},                                   // lone continuation
      {"\x80\x80", R + R},                           // each continuation alone
      {"\xC0\xAF", R + R},                           // overlong lead never valid
      {"\xC1\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},                   // overlong 3-byte: E0 needs A0..BF
      {"\xED\xA0\x80", R + R + R},                   // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF", R},
      {"\xE2\x82", R},                               // truncated 3-byte at end: one subpart
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},                           // truncated 4-byte
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"a\xC3", "a" + R},
      {std::string("\0x", 2), std::string("\0x", 2)},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(std::string_view(c.in)), c.want) << "input bytes: " << c.in.size();
    EXPECT_TRUE(utf8_valid(utf8_lossy(std::string_view(c.in))));
  }
}

TEST(Utf8Cut, ByteCutFallsAnywhereCharCutKeepsWholeCharacters) {
  std::string text = "ab\xE2\x82\xAC";  // "ab€": 5 bytes
  EXPECT_EQ(cut_bytes(text, 3), "ab\xE2");
  EXPECT_EQ(utf8_lossy(cut_bytes(text, 4)), "ab" + R);
  EXPECT_EQ(cut_bytes(text, 99), text);
  EXPECT_EQ(cut_at_char_boundary(text, 4), "ab");
  EXPECT_EQ(cut_at_char_boundary(text, 5), text);
  EXPECT_EQ(cut_at_char_boundary(text, 0), "");
}

TEST(Utf8Space, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\n\v\f\r\xC2\x85\xC2\xA0x y\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
                               "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"),
            "x y");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not white space
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space(""), "");
  std::size_t i = 0;
  std::string s = "\xF0\x9F\x98\x80\xC3\xA9";
  EXPECT_EQ(utf8_next(s, i), U'\U0001F600');
  EXPECT_EQ(utf8_next(s, i), U'\u00E9');
  EXPECT_EQ(i, s.size());
}

TEST(ConsoleText, EveryControlAndBidiCharacterIsEscaped) {
  struct Case {
    std::string in, plain, quoted;
  };
  const Case cases[] = {
      {"caff\xC3\xA8 \xE2\x82\xAC", "caff\xC3\xA8 \xE2\x82\xAC", "\"caff\xC3\xA8 \xE2\x82\xAC\""},
      {"a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"a\nb\x1B[31mc", "a\\nb\\u{1b}[31mc", "\"a\\nb\\u{1b}[31mc\""},
      {std::string("\t\r\0\x7F", 4), "\\t\\r\\0\\u{7f}", "\"\\t\\r\\0\\u{7f}\""},
      // C1: CSI, OSC and NEL act on a terminal like ESC [, ESC ] and a line feed.
      {"\xC2\x9B" "31m\xC2\x9D" "0;x\xC2\x85", "\\u{9b}31m\\u{9d}0;x\\u{85}", "\"\\u{9b}31m\\u{9d}0;x\\u{85}\""},
      // Bidirectional overrides, isolates and marks, and the line separators.
      {"a\xE2\x80\xAE" "b\xE2\x81\xA6\xE2\x80\x8F\xD8\x9C\xE2\x80\xA8",
       "a\\u{202e}b\\u{2066}\\u{200f}\\u{61c}\\u{2028}", "\"a\\u{202e}b\\u{2066}\\u{200f}\\u{61c}\\u{2028}\""},
      // A lone byte 0x9B is CSI to an 8-bit terminal: never written raw.
      {"x\x9By", "x\xEF\xBF\xBDy", "\"x\xEF\xBF\xBDy\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_text(c.in), c.plain) << c.in;
    EXPECT_EQ(console_quoted(c.in), c.quoted) << c.in;
  }
  EXPECT_TRUE(has_control_or_bidi("a\xE2\x80\xAE"));
  EXPECT_TRUE(has_control_or_bidi(std::string("a\0b", 3)));
  EXPECT_FALSE(has_control_or_bidi("caff\xC3\xA8 \xE2\x80\x8B"));  // a zero-width space is no control
}
