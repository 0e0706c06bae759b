#include "vt/base/text_case.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unicode/uchar.h>
#endif

#include "vt/base/utf8.h"

using namespace vt::base;

namespace {

struct Case {
  std::string in, want;
};

// The same table holds on Linux (ICU) and on Windows (the system's mappings
// and our full ones).
TEST(TextCase, LowerCaseByTheFullLanguageIndependentRules) {
  const Case cases[] = {
      {"", ""},
      {"MacBook Pro (2) -_.", "macbook pro (2) -_."},
      {"PERCHÉ GIÀ ÈÒÙ", "perché già èòù"},
      {"ÀÉÎÕÜ ÇÑ ÆØÅ Œ", "àéîõü çñ æøå œ"},
      {"STRAẞE", "straße"},
      {"ЖУРНАЛ Ёлка", "журнал ёлка"},
      {"ԱՐԱՄ", "արամ"},
      // No Turkish rules: I is i, and İ keeps its dot as a combining mark.
      {"I İstanbul", "i i\u0307stanbul"},
      {"ǅ ǈ", "ǆ ǉ"},
      // A capital sigma that ends a word becomes the final form, looking
      // through marks and apostrophes; elsewhere the ordinary one.
      {"ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},
      {"ΟΔΟΣ.", "οδος."},
      {"ΑΣΑ", "ασα"},
      {"Σ", "σ"},
      {"ΑΣ\u0301", "ας\u0301"},
      {"ΑΣ'Α", "ασ'α"},
      {"Α'Σ", "α'ς"},
      {"1Σ", "1σ"},
      {"ΑΣ1", "ας1"},
      // Outside the basic plane (Deseret).
      {"\U00010400\U00010401", "\U00010428\U00010429"},
      {"A\xFF" "B\xE2\x82", "a\uFFFDb\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_full(c.in), c.want) << c.in;
}

TEST(TextCase, UpperCaseByTheFullLanguageIndependentRules) {
  const Case cases[] = {
      {"", ""},
      {"Paired Devices 2", "PAIRED DEVICES 2"},
      {"perché già èòù", "PERCHÉ GIÀ ÈÒÙ"},
      {"straße", "STRASSE"},
      {"ﬁle ﬂow ﬀ", "FILE FLOW FF"},
      {"ŉ ǰ", "ʼN J\u030C"},
      {"ᾳ ῳ ΐ", "ΑΙ ΩΙ \u0399\u0308\u0301"},
      {"σς όλα", "ΣΣ ΌΛΑ"},
      {"i ı ÿ", "I I Ÿ"},
      {"ǆ ǉ", "Ǆ Ǉ"},
      {"журнал", "ЖУРНАЛ"},
      {"\U00010428", "\U00010400"},
      {"a\xC3" "b", "A\uFFFDB"},
  };
  for (const auto& c : cases) EXPECT_EQ(uppercase_full(c.in), c.want) << c.in;
}

TEST(TextCase, AsciiTakesTheShortPathWithTheSameResult) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  std::string lower = all, upper = all;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  EXPECT_EQ(lowercase_full(all), lower);
  EXPECT_EQ(uppercase_full(all), upper);
  // One non-ASCII character sends the whole text through the system's path.
  EXPECT_EQ(lowercase_full(all + "É"), lower + "é");
  EXPECT_EQ(uppercase_full(all + "é"), upper + "É");
}

#ifndef _WIN32
// White space is ours on every system (is_unicode_space); it is the set ICU
// knows as White_Space.
TEST(TextCase, WhiteSpaceIsUnicodesWhiteSpaceProperty) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_unicode_space(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c))) << std::hex << c;
  }
}
#endif

}  // namespace
