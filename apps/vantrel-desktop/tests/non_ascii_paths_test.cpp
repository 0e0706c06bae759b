// Folders whose names lie outside every ANSI code page (a Windows user
// "Jürgen", a folder named in Japanese): each path the options name, and the
// data and download folders, reaches the file system whole for pictures, the
// store and received files. On Windows a path passed on as a narrow C string
// would be read in the ANSI code page and miss the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_line/options.h"
#include "vt/base/utf8.h"
#include "vt/client/receive_store.h"
#include "vt/platform/data_folder.h"
#include "vt/png/png.h"
#include "vt/store/desktop_store.h"
#include "vt/store/protector.h"
#include "vt/testing/env.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;

const char* const kFolderName = "J\u00fcrgen \u65e5\u672c";

TEST(NonAsciiPaths, OptionsPicturesStoreAndReceivedFilesReachTheFolder) {
  vt::testing::TempDir d;
  const fs::path folder = d.path() / base::path_from_utf8(kFolderName);
  fs::create_directories(folder);
  const std::string folder_text = base::utf8_from_path(folder);
  const std::vector<std::string> args = {"--headless", "--connect",  "h",         "--save",
                                         folder_text + "/Bild \u00fc.png", "--store", folder_text, "--files",
                                         folder_text};
  auto o = parse_args(args);
  ASSERT_TRUE(o) << o.error();
  ASSERT_TRUE(o->save && o->store && o->files);
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(*o->store, folder, ec)) << ec.message();
  EXPECT_TRUE(fs::equivalent(*o->files, folder, ec)) << ec.message();

  // --save: the picture is written there and reads back.
  const png::RgbaPicture picture{{1, 2, 3, 255, 4, 5, 6, 255}, 2, 1};
  auto saved = png::save_png_file(picture, *o->save);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::exists(folder / base::path_from_utf8("Bild \u00fc.png")));
  auto loaded = png::load_png_file(*o->save);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, picture);

  // --store: the store's file is made there and read again.
  const store::Key32 key{7, 7, 7};
  {
    auto s = store::load_desktop_store(*o->store, std::make_unique<store::DevProtector>());
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(store::store_set_host_key(**s, "h", key));
  }
  auto again = store::load_desktop_store(*o->store, std::make_unique<store::DevProtector>());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(store::store_host_key_for(**again, "h"), key);

  // --files: a received file lands there under its own name.
  client::ReceiveStore receive(*o->files);
  const std::string name = "Gr\u00fc\u00dfe \u65e5\u672c.txt";
  ASSERT_TRUE(receive.open(1, name, 1));
  const std::string text = "hallo";
  ASSERT_TRUE(receive.write_at(1, 0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  auto finished = receive.finish(1);
  ASSERT_TRUE(finished && finished->ok);
  EXPECT_TRUE(fs::exists(folder / base::path_from_utf8(name)));
}

#ifdef _WIN32
// The data, state and download folders of a user whose profile has such a name.
TEST(NonAsciiPaths, FoldersOfAUserWithSuchAName) {
  vt::testing::TempDir d;
  const fs::path profile = d.path() / base::path_from_utf8(kFolderName);
  fs::create_directories(profile / "Downloads");
  testing::EnvGuard env("APPDATA", base::utf8_from_path(profile / "Roaming"));
  env.set("LOCALAPPDATA", base::utf8_from_path(profile / "Local"));
  EXPECT_EQ(platform::default_data_folder().value(), profile / "Roaming" / "Vantrel");
  EXPECT_EQ(platform::default_state_folder().value(), profile / "Local" / "Vantrel");
  auto s = store::load_desktop_store(platform::default_data_folder().value(), std::make_unique<store::DevProtector>());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(store::store_set_host_key(**s, "h", std::nullopt));
  EXPECT_TRUE(fs::exists(profile / "Roaming" / "Vantrel" / "store.dev"));
}
#endif

}  // namespace
}  // namespace vt::app
