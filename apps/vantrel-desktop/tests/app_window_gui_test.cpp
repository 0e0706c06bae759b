// The App in a real window: what start-up builds and what the first frames
// show, for the sample library, a real data folder and stores that fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/window.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

using gui_testing::AppDriver;
namespace fs = std::filesystem;

Options demo_options() {
  Options o;
  o.demo = true;
  return o;
}

TEST(AppWindowGui, DemoShowsTheSampleComputers) {
  AppDriver d(demo_options());
  d.frame(2);
  for (const char* name : {"COMPUTERS", "Mac Studio", "Office PC", "Linux Lab"}) EXPECT_TRUE(d.shows(name)) << name;
  // what the sample discovery found, the unnamed scan hit under UI text 33
  for (const char* name : {"MacBook Air", "WORKSTATION", "VNC Computer"}) EXPECT_TRUE(d.shows(name)) << name;
  const LibraryView& v = d.app().library_view;
  EXPECT_TRUE(v.demo);
  EXPECT_FALSE(v.library.file_path);
  EXPECT_FALSE(v.secrets->lock()->file_path());
  EXPECT_EQ(d.app().desktop_store, nullptr);
  EXPECT_FALSE(discovery::tailscale_stored_credential(v.tailscale));
  EXPECT_EQ(v.discovery.service->generation(), 1u);
  EXPECT_FALSE(v.last_error);
  EXPECT_FALSE(v.editor);
  std::string ones;
  for (int i = 0; i < 32; ++i) ones += "01";
  EXPECT_EQ(v.library.computers[0].host_key, ones);
}

TEST(AppWindowGui, DemoInItalianAndWithTheEditor) {
  Options o = demo_options();
  o.demo_editor = true;
  AppDriver d(o, {1280, 800, 1.0f}, Language::Italian);
  d.frame(2);
  EXPECT_TRUE(d.shows("PC dell'ufficio"));
  EXPECT_TRUE(d.shows("Computer VNC"));
  ASSERT_TRUE(d.app().library_view.editor);
  EXPECT_EQ(d.app().library_view.editor->computer.name, "Mac Studio");
  EXPECT_EQ(d.app().library_view.editor->password, "");
  EXPECT_FALSE(d.app().library_view.editor->is_new);
  EXPECT_TRUE(d.shows("Modifica computer"));
}

TEST(AppWindowGui, DataFolderLibraryAndIdentityStore) {
  vt::testing::TempDir dir("vt-app-gui");
  fs::copy_file(fs::path(VT_SOURCE_DIR) / "testing/fixtures/store/library-one.json", dir.path() / "computers.json");
  Options o;
  o.store = dir.path();
  AppDriver d(o);
  d.frame(2);
  App& app = d.app();
  EXPECT_FALSE(app.library_view.last_error);
  EXPECT_NE(app.desktop_store, nullptr);
  EXPECT_EQ(app.library_view.library.file_path, dir.path() / "computers.json");
  // the fixture asks to reconnect the most recent computer at start: its
  // session is open (and the start-up request used up)
  EXPECT_FALSE(app.startup);
  ASSERT_TRUE(app.sessions);
  if (auto* host = app.sessions->host()) {
    EXPECT_EQ(host->address_text, "Studio");
  } else {
    ASSERT_TRUE(app.sessions->vnc());
    EXPECT_EQ(app.sessions->vnc()->computer.name, "Studio");
  }
}

TEST(AppWindowGui, EphemeralIgnoresTheStoredLibrary) {
  vt::testing::TempDir dir("vt-app-gui");
  fs::copy_file(fs::path(VT_SOURCE_DIR) / "testing/fixtures/store/library-one.json", dir.path() / "computers.json");
  Options o;
  o.store = dir.path();
  o.ephemeral = true;
  AppDriver d(o);
  d.frame(2);
  EXPECT_FALSE(d.shows("Studio"));
  EXPECT_TRUE(d.app().library_view.library.computers.empty());
  EXPECT_FALSE(d.app().library_view.library.file_path);
  EXPECT_EQ(d.app().desktop_store, nullptr);
  EXPECT_FALSE(fs::exists(dir.path() / "store.dpapi"));
}

TEST(AppWindowGui, StoresThatCannotBeReadPutTheirErrorInTheWindow) {
  // A library file that cannot be read (a folder in its place) and a secrets
  // file likewise: the library's error wins, the window still starts.
  vt::testing::TempDir dir("vt-app-gui");
  fs::create_directory(dir.path() / "computers.json");
  fs::create_directory(dir.path() / "secrets.dpapi");
  Options o;
  o.store = dir.path();
  {
    AppDriver d(o);
    d.frame(2);
    const auto& err = d.app().library_view.last_error;
    const fs::path library_file = dir.path() / "computers.json";
    const std::string why = library_file.string() + ": " + std::make_error_code(std::errc::is_a_directory).message();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, why);
    EXPECT_TRUE(d.shows(*err));
    EXPECT_TRUE(d.app().library_view.library.computers.empty());
    // Both keep their files: a change is never taken for saved, and each
    // failed save shows in the window with the path.
    EXPECT_EQ(d.app().library_view.library.file_path, library_file);
    EXPECT_EQ(d.app().library_view.secrets->lock()->file_path(), dir.path() / "secrets.dpapi");
    d.app().library_view.last_error.reset();
    EXPECT_FALSE(d.app().library_view.library.upsert_computer(store::new_computer("New", "10.0.0.9")));
    d.frame(2);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, why);
    EXPECT_TRUE(d.shows(why));
    EXPECT_TRUE(fs::is_directory(library_file));
  }
  // An identity store that cannot be read replaces the message with the
  // data folder and its error.
  // (the first window's frames wrote an identity there)
  fs::remove(dir.path() / "store.dpapi");
  fs::create_directory(dir.path() / "store.dpapi");
  AppDriver d(o);
  d.frame(2);
  const auto& err = d.app().library_view.last_error;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind(dir.path().string() + ": ", 0), 0u) << *err;
  EXPECT_TRUE(d.shows(*err));
  EXPECT_EQ(d.app().desktop_store, nullptr);
}

TEST(AppWindowGui, WindowThatCannotStartSaysWhyAndFails) {
  gui_testing::private_home();
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  ::testing::internal::CaptureStderr();
  const int code = run_gui(demo_options());
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(code, 1);
  // (system libraries may print their own lines before ours; SDL either
  // fails or finds only drivers that show nothing)
  EXPECT_TRUE(err.find("Vantrel: no display can be reached (the DISPLAY variable is not set)\n") !=
                  std::string::npos ||
              err.find("Vantrel: the system's video can't be used") != std::string::npos)
      << err;
}

}  // namespace
}  // namespace vt::app
