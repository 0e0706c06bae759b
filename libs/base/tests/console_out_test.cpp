#include "vt/base/console_out.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vt/base/files.h"
#include "vt/testing/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vt::base {
namespace {

std::FILE* open_for_writing(const std::filesystem::path& p) {
#ifdef _WIN32
  return ::_wfopen(p.c_str(), L"wb");
#else
  return std::fopen(p.c_str(), "wb");
#endif
}

// A stream redirected to a file (or a pipe) gets the program's bytes as they
// are, invalid UTF-8 included: what reads them expects UTF-8.
TEST(ConsoleOut, RedirectedStreamsGetTheBytesUnchanged) {
  testing::TempDir d;
  const auto path = d.path() / "out.txt";
  std::FILE* f = open_for_writing(path);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(is_console(f));
  const std::string text = "Stream: 640\u00d7360 \u2026 \xff\n";
  ASSERT_TRUE(std::fputs("first ", f) >= 0);
  EXPECT_TRUE(write_text(f, text));
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(read_file(path), "first " + text);
}

#ifdef _WIN32
// The characters reach a console as characters: read back from its screen
// buffer, "640×360" is what the user sees (bytes written as they are show in
// the console's OEM code page: "640Ã—360").
TEST(ConsoleOut, AConsoleShowsTheCharacters) {
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console here (error " << ::GetLastError() << ")";
  std::FILE* out = ::_wfopen(L"CONOUT$", L"w");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(is_console(out));
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);

  auto line_written = [&](std::string_view text) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    EXPECT_TRUE(::GetConsoleScreenBufferInfo(console, &info));
    const COORD start{0, info.dwCursorPosition.Y};
    EXPECT_TRUE(write_text(out, std::string(text) + "\n"));
    std::fflush(out);
    std::wstring shown(64, L' ');
    DWORD read = 0;
    EXPECT_TRUE(::ReadConsoleOutputCharacterW(console, shown.data(), static_cast<DWORD>(shown.size()), start, &read));
    shown.resize(read);
    while (!shown.empty() && shown.back() == L' ') shown.pop_back();
    return shown;
  };
  EXPECT_EQ(line_written("Stream: 640\u00d7360 \u2026"), L"Stream: 640\u00d7360 \u2026");
  EXPECT_EQ(line_written("Jürgen \xF0\x9F\x98\x80 \xff"), L"J\u00fcrgen \U0001F600 \ufffd");
  std::fclose(out);
  ::CloseHandle(console);
  ::FreeConsole();
}
#endif

}  // namespace
}  // namespace vt::base
