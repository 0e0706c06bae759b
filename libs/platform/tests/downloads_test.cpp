/*
 * Checks how the download folder is chosen. On Windows it is the shell's known Downloads folder,
 * whatever USERPROFILE says. Elsewhere the XDG_DOWNLOAD_DIR line is parsed by download_dir_from,
 * the folder is created under HOME with the temporary folder as the fallback, and file_uri
 * percent-escapes paths.
 */
#include "vt/platform/downloads.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include "../src/linux/downloads.h"
#endif

#include <fstream>

#include "vt/testing/env.h"
#include "vt/testing/temp_dir.h"

namespace vt::platform {
namespace {

#ifdef _WIN32
TEST(DownloadFolder, TheShellsDownloadsFolderEvenWhenTheProfileSaysOtherwise) {
  PWSTR known = nullptr;
  // The shell allocates the returned path; it is copied into `expected` before CoTaskMemFree
  // releases it.
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &known)));
  const std::filesystem::path expected(known);
  ::CoTaskMemFree(known);
  std::filesystem::create_directories(expected);

  testing::TempDir elsewhere;
  std::filesystem::create_directories(elsewhere.path() / "Downloads");
  // USERPROFILE now names a temporary folder that has its own Downloads, and the result must not
  // follow it.
  testing::EnvGuard env("USERPROFILE", elsewhere.path().string());
  EXPECT_EQ(default_download_dir(), expected);
}
#else

TEST(DownloadFolder, ReadsTheUserDirsSetting) {
  const std::filesystem::path home = "/home/ada";
  struct Case {
    const char* text;
    const char* want;
  };
  // $HOME is replaced by the home path, so "$HOME/Scaricati" gives /home/ada/Scaricati. Leading
  // spaces and other keys are skipped, and escaped quotes are unescaped. A relative, unterminated
  // or unquoted value falls back to home plus Downloads.
  const Case cases[] = {
      {"", "/home/ada/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n", "/home/ada/Scaricati"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"/srv/in box\"\n", "/srv/in box"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ada"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", "/home/ada/My \"Files\""},
      // relative or unterminated values are not paths the desktop would use
      {"XDG_DOWNLOAD_DIR=\"Downloads2\"\n", "/home/ada/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/half\n", "/home/ada/Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/bare\n", "/home/ada/Downloads"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_dir_from(c.text, home), std::filesystem::path(c.want)) << c.text;
}

TEST(DownloadFolder, IsCreatedUnderTheHomeFolder) {
  testing::TempDir home;
  testing::EnvGuard env("HOME", home.path().string());
  // Pointing XDG_CONFIG_HOME at an empty folder inside the temporary home keeps the user's real
  // settings out. With no user-dirs.dirs file, the result is HOME/Downloads, and it is created.
  env.set("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  std::filesystem::create_directories(home.path() / "cfg");
  EXPECT_EQ(default_download_dir(), home.path() / "Downloads");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Downloads"));

  // a folder that can't be made gives the temporary folder, not an error
  std::ofstream(home.path() / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/file/sub\"\n";
  // Because "file" is a regular file, $HOME/file/sub cannot be made, and the temporary folder is
  // returned instead.
  std::ofstream(home.path() / "file") << "x";
  EXPECT_EQ(default_download_dir(), std::filesystem::temp_directory_path());
}

TEST(DownloadFolder, FileUrisEscapeEverythingButPlainCharacters) {
  // A space becomes %20, # becomes %23, % becomes %25 and ? becomes %3F, while letters, '/' and
  // '.' stay as they are.
  EXPECT_EQ(file_uri("/home/ada/Downloads/a b#%?.txt"), "file:///home/ada/Downloads/a%20b%23%25%3F.txt");
  // Non-ASCII UTF-8 is escaped one byte at a time, using uppercase hex.
  EXPECT_EQ(file_uri("/d/caff\xC3\xA8"), "file:///d/caff%C3%A8");
}
#endif

}  // namespace
}  // namespace vt::platform
