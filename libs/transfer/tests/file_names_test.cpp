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
  // 200 characters at most; a blank exposed by the cut is no end of a name.
  std::string narrow(199, 'n');
  narrow += " tail";
  EXPECT_EQ(sanitize_file_name(narrow), std::string(199, 'n'));
}

TEST(SanitizeFileName, HostileNamesBecomeSafeOnEveryFileSystemAndTerminal) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // Controls would reach the terminal through the "File received" line.
      {"a\nb\x1B[31mc", "a-b-[31mc"},
      {"x\xC2\x9B" "31m\xC2\x85y", "x-31m-y"},  // C1: CSI, NEL
      // Bidirectional formatting would show "evil\u202Etxt.exe" as "evilexe.txt".
      {"evil\xE2\x80\xAEtxt.exe", "evil-txt.exe"},
      {"a\xE2\x81\xA6" "b\xE2\x80\x8F" "c\xD8\x9C" "d", "a-b-c-d"},
      // Device names of Windows, with any extension and letter case.
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"NUL .txt", "_NUL .txt"},
      {"com1", "_com1"},
      {"LPT9.log", "_LPT9.log"},
      {"COM0.txt", "COM0.txt"},
      // The consoles' own names, and the ports with a superscript number.
      {"CONIN$", "_CONIN$"},
      {"conout$", "_conout$"},
      {"CONIN$.txt", "_CONIN$.txt"},
      {"ConOut$ .log", "_ConOut$ .log"},
      {"COM\xC2\xB9", "_COM\xC2\xB9"},
      {"lpt\xC2\xB2.txt", "_lpt\xC2\xB2.txt"},
      {"Com\xC2\xB3.tar.gz", "_Com\xC2\xB3.tar.gz"},
      {"LPT\xC2\xB3", "_LPT\xC2\xB3"},
      {"COM\xC2\xB4.txt", "COM\xC2\xB4.txt"},  // acute accent, not a digit
      {"COM\xE2\x81\xB4", "COM\xE2\x81\xB4"},    // superscript four: no device
      {"CONIN.txt", "CONIN.txt"},
      {"CONIN$$", "CONIN$$"},
      {"COM12", "COM12"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"prn-notes.txt", "prn-notes.txt"},
      // Dots and blanks at the end, and what Windows refuses.
      {"report.pdf.", "report.pdf"},
      {"name. .", "name"},
      {"a<b>c\"d|e?f*g.txt", "a-b-c-d-e-f-g.txt"},
      {"\xE2\x80\xAE", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.want) << c.in;
}

TEST(SanitizeFileName, LongNamesFitTheFileSystemWithTheirExtension) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string name;
  for (int i = 0; i < 200; ++i) name += emoji;  // 200 characters, 800 bytes
  for (const std::string& ext : {std::string(".txt"), std::string()}) {
    auto got = sanitize_file_name(name + ext);
    EXPECT_LE(got.size(), 255u);
    EXPECT_TRUE(got.ends_with(emoji + ext));  // whole characters, the extension kept
    EXPECT_GE(got.size(), 255u - 3);
  }
  // Both limits hold at once: 200 characters of one byte each.
  EXPECT_EQ(sanitize_file_name(std::string(300, 'a') + ".pdf"), std::string(196, 'a') + ".pdf");
}
