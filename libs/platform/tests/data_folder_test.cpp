/*
 * Checks how default_data_folder, default_state_folder, default_key_folder and home_folder pick
 * their paths from environment variables, with separate cases for Windows and other systems. On
 * Windows, an absolute APPDATA or LOCALAPPDATA is used directly; otherwise the shell's known
 * roaming or local folder is used. Elsewhere the data folder comes from APPDATA, then
 * XDG_CONFIG_HOME, then HOME/.config, and the state and key folders come from XDG_STATE_HOME or
 * HOME/.local/state. Each test sets its variables through an EnvGuard.
 */
#include "vt/platform/data_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vt/platform/user_protection.h"
#include "vt/testing/env.h"

namespace fs = std::filesystem;
using namespace vt::platform;

using vt::testing::EnvGuard;

#ifdef _WIN32
TEST(DataFolder, FollowsAppDataElseTheKnownFolder) {
  EnvGuard env("APPDATA", "C:\\Users\\test\\Roaming");
  // An absolute APPDATA gets the app's folder name appended to it directly.
  EXPECT_EQ(default_data_folder().value(), fs::path(L"C:\\Users\\test\\Roaming\\Vantrel"));
  // Not absolute, or not set: the shell's own roaming folder instead.
  for (const char* unusable : {"relative", ""}) {
    env.set("APPDATA", unusable);
    auto known = default_data_folder();
    // The fallback must still give a path; the streamed value shows which input failed.
    ASSERT_TRUE(known) << unusable;
    EXPECT_TRUE(known->is_absolute()) << unusable;
    EXPECT_EQ(known->filename(), fs::path("Vantrel")) << unusable;
  }
  // Only absoluteness is checked, since the real profile path differs between machines.
  auto home = home_folder();
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->is_absolute());
}

TEST(DataFolder, StateFolderFollowsLocalAppDataOutsideTheDataFolder) {
  EnvGuard env("LOCALAPPDATA", "C:\\Users\\test\\Local");
  env.set("APPDATA", "C:\\Users\\test\\Roaming");
  EXPECT_EQ(default_state_folder().value(), fs::path(L"C:\\Users\\test\\Local\\Vantrel"));
  // Else the shell's local folder, which is not the roaming one.
  env.set("LOCALAPPDATA", "relative");
  // APPDATA is removed, so the inequality below compares against the shell's own roaming folder
  // rather than a test value.
  env.set("APPDATA", std::nullopt);
  auto known = default_state_folder();
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->is_absolute());
  EXPECT_NE(*known, default_data_folder().value());
}
#else
TEST(DataFolder, FollowsAppDataThenTheXdgConfigHomeAndNeverTheTemporaryFolder) {
  struct Case {
    std::optional<std::string> app_data, xdg_config, home;
    std::string expected;
  };
  // Rows are tried in order: an empty APPDATA falls through to XDG_CONFIG_HOME, and an empty or
  // relative XDG_CONFIG_HOME falls through to HOME plus .config.
  const Case cases[] = {
      {"/users/ann/AppData/Roaming", "/x/config", "/home/ann", "/users/ann/AppData/Roaming/Vantrel"},
      {"", "/x/config", "/home/ann", "/x/config/Vantrel"},
      {std::nullopt, "/x/config", "/home/ann", "/x/config/Vantrel"},
      {std::nullopt, std::nullopt, "/home/ann", "/home/ann/.config/Vantrel"},
      {std::nullopt, "", "/home/ann", "/home/ann/.config/Vantrel"},
      {std::nullopt, "relative/config", "/home/ann", "/home/ann/.config/Vantrel"},
  };
  for (const auto& c : cases) {
    // The guard is scoped to one row, so each row starts without the previous row's settings.
    EnvGuard env;
    env.set("APPDATA", c.app_data);
    env.set("XDG_CONFIG_HOME", c.xdg_config);
    env.set("HOME", c.home);
    auto folder = default_data_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, fs::path(c.expected));
  }

  // Without HOME the password database gives the home folder; never /tmp.
  EnvGuard env;
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  auto folder = default_data_folder();
  // With all three variables unset, the result may be empty, so the checks run only when a folder
  // is returned. Both parent levels are compared so that neither temp/app nor temp/x/app passes.
  if (folder) {
    EXPECT_EQ(folder->filename(), "Vantrel");
    EXPECT_NE(folder->parent_path().parent_path(), fs::temp_directory_path());
    EXPECT_NE(folder->parent_path(), fs::temp_directory_path());
  }
}

TEST(DataFolder, KeyFolderIsTheXdgStateHomeOutsideTheDataFolder) {
  EnvGuard env;
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", "/home/ann");
  env.set("XDG_STATE_HOME", std::nullopt);
  // The state folder's name is lowercase, unlike the data folder's. The key folder is the same
  // folder, and key_path appends protect.key to it.
  EXPECT_EQ(*default_state_folder(), fs::path("/home/ann/.local/state/vantrel"));
  EXPECT_EQ(*default_key_folder(), fs::path("/home/ann/.local/state/vantrel"));
  EXPECT_EQ(*UserProtection().key_path(), fs::path("/home/ann/.local/state/vantrel/protect.key"));
  env.set("XDG_STATE_HOME", "/x/state");
  EXPECT_EQ(*default_state_folder(), fs::path("/x/state/vantrel"));
  // A relative XDG_STATE_HOME is ignored and the HOME-based default is used again.
  env.set("XDG_STATE_HOME", "rel");
  EXPECT_EQ(*default_state_folder(), fs::path("/home/ann/.local/state/vantrel"));
}
#endif
