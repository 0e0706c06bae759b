// The pieces of the headless host test that need no host.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "headless/headless_host.h"
#include "vt/testing/env.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

TEST(HeadlessHostText, ValuesOrDashes) {
  EXPECT_EQ(format_value_or_dash(std::nullopt), "\u2014");
  EXPECT_EQ(format_value_or_dash(12.34), "12.3 ms");
  EXPECT_EQ(format_value_or_dash(0.05), "0.1 ms");
}

// The folder for received files sits in the temporary folder (shared by all
// users on Linux): only our own real folder there is ever used, and it is
// private.
TEST(HeadlessHostFolder, OnlyOurOwnPrivateFolderIsUsed) {
  vt::testing::TempDir dir;
  vt::testing::EnvGuard env(vt::testing::kTempFolderVariable, dir.path().string());
  auto made = private_temp_folder("vantrel-files");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir.path() / "vantrel-files");
  // Made once, then found again.
  ASSERT_TRUE(private_temp_folder("vantrel-files"));
  // A file at the name is never used.
  std::ofstream(dir.path() / "afile") << "x";
  EXPECT_FALSE(private_temp_folder("afile"));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder that others could write into is closed first.
  ::chmod(made->c_str(), 0777);
  ASSERT_TRUE(private_temp_folder("vantrel-files"));
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted at the name is never followed.
  auto target = dir.path() / "elsewhere";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, dir.path() / "planted");
  EXPECT_FALSE(private_temp_folder("planted"));
  // Nor is another user's folder.
  if (::geteuid() == 0) {
    std::filesystem::create_directory(dir.path() / "theirs");
    ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0);
    auto refused = private_temp_folder("theirs");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("another user"), std::string::npos);
  }
#endif
}

// "--clipboard-image" reads a picture of at most the clipboard's limit; what
// is larger, no regular file (a device that never ends, a FIFO without a
// writer) or missing is an error that says why, never a read without end.
TEST(HeadlessHostClipboardImage, ReadsOnlyARegularFileWithinTheLimit) {
  vt::testing::TempDir dir;
  std::ofstream(dir.path() / "small.png", std::ios::binary) << "0123456789abcdef";
  std::ofstream(dir.path() / "large.png", std::ios::binary) << "0123456789abcdefg";
#ifdef _WIN32
  const std::filesystem::path device = "NUL";
#else
  const std::filesystem::path device = "/dev/zero";
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
#endif
  struct Case {
    std::filesystem::path path;
    std::string error;  // empty: read
  };
  std::vector<Case> cases = {
      {dir.path() / "small.png", ""},
      {dir.path() / "large.png", "larger than 16 bytes, the most a clipboard picture may be"},
      {device, "not a regular file"},
      {dir.path() / "missing.png", "No such file or directory"},
      {dir.path(), "Is a directory"},
  };
#ifndef _WIN32
  cases.push_back({dir.path() / "fifo", "not a regular file"});
#endif
  for (const Case& c : cases) {
    auto read = read_clipboard_image(c.path, 16);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error();
      EXPECT_EQ(std::string(read->begin(), read->end()), "0123456789abcdef");
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error(), c.error) << c.path;
    }
  }
}

}  // namespace
}  // namespace vt::app
