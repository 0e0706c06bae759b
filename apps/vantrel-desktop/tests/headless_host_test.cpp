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

}  // namespace
}  // namespace vt::app
