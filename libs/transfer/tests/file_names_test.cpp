#include <gtest/gtest.h>

#include "vt/transfer/types.h"

using vt::transfer::sanitize_file_name;

TEST(SanitizeFileName, MakesEveryOfferedNameStorable) {
  struct Case {
    std::string in, want;
  };
  const std::string a300(300, 'a');
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x", "-..-x"},
      {"  .profile ", "profile"},
      {"...", "File"},
      {"", "File"},
      {"   ", "File"},
      {"a:b/c\\d", "a-b-c-d"},
      {a300, std::string(200, 'a')},
      {"\xE3\x80\x80" "caf\xC3\xA9.txt\xC2\xA0", "caf\xC3\xA9.txt"},
      {std::string("evil\0name", 9), "evil-name"},  // NUL cannot stand in a file name here
      {"\xFF.txt", "\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.want) << c.in;
  // 200 characters, not bytes; white space exposed by the cut stays.
  std::string wide;
  for (int i = 0; i < 199; ++i) wide += "\xC3\xA9";
  wide += " tail";
  auto got = sanitize_file_name(wide);
  EXPECT_EQ(got.size(), 199u * 2 + 1);
  EXPECT_EQ(got.back(), ' ');
}
