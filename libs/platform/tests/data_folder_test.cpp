#include "vt/platform/data_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "vt/platform/protector.h"

namespace fs = std::filesystem;
using namespace vt::platform;

namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(DataFolder, FollowsAppDataThenTheXdgConfigHomeAndNeverTheTemporaryFolder) {
  struct Case {
    std::optional<std::string> app_data, xdg_config, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/users/ann/AppData/Roaming", "/x/config", "/home/ann", "/users/ann/AppData/Roaming/Vantrel"},
      {"", "/x/config", "/home/ann", "/x/config/Vantrel"},
      {std::nullopt, "/x/config", "/home/ann", "/x/config/Vantrel"},
      {std::nullopt, std::nullopt, "/home/ann", "/home/ann/.config/Vantrel"},
      {std::nullopt, "", "/home/ann", "/home/ann/.config/Vantrel"},
      {std::nullopt, "relative/config", "/home/ann", "/home/ann/.config/Vantrel"},
  };
  for (const auto& c : cases) {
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
  EXPECT_EQ(*default_state_folder(), fs::path("/home/ann/.local/state/vantrel"));
  EXPECT_EQ(*default_key_folder(), fs::path("/home/ann/.local/state/vantrel"));
  EXPECT_EQ(*UserProtection().key_path(), fs::path("/home/ann/.local/state/vantrel/protect.key"));
  env.set("XDG_STATE_HOME", "/x/state");
  EXPECT_EQ(*default_state_folder(), fs::path("/x/state/vantrel"));
  env.set("XDG_STATE_HOME", "rel");
  EXPECT_EQ(*default_state_folder(), fs::path("/home/ann/.local/state/vantrel"));
}
