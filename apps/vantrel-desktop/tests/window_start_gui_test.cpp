// A window on a graphics driver without OpenGL 3.3 says what the driver
// offers, never a text SDL kept from something else: on standard error in
// English, and in the message box in the user's language, each naming
// OpenGL 3.3 once and the driver's version and renderer as the driver gives
// them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <SDL.h>
#include <SDL_opengl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/window.h"
#include "shell/window_shell.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

// Set in the copy of this program that fails to open the window.
constexpr const char* kNoticesVariable = "VT_START_NOTICES";

size_t occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Runs `command` through the shell: its exit code and what it printed.
std::pair<int, std::string> run_command(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {-1, "popen failed"};
  std::string said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) said += buf;
  const int status = ::pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

// The copy: the window shell fails as the program's does, and its failure is
// said as the message box would say it, in Italian and in English; then the
// driver is asked itself, for a context of its own choice, what it offers.
// Written to `path`, the parts separated by NULs.
void write_notices(const char* path) {
  gui_testing::pin_gl_driver();  // the failed start below unloads it otherwise
  auto shell = WindowShell::open(ShellConfig{.width = 640, .height = 400});
  ASSERT_FALSE(shell);
  const StartFailureNotice italian = start_failure_notice(Language::Italian, shell.error());
  const StartFailureNotice english = start_failure_notice(Language::English, shell.error());

  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_GL_ResetAttributes();
  SDL_Window* window = SDL_CreateWindow("driver", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_GLContext context = SDL_GL_CreateContext(window);
  ASSERT_NE(context, nullptr) << SDL_GetError();
  using GetString = const GLubyte*(APIENTRY*)(GLenum);
  auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  ASSERT_NE(get_string, nullptr);
  const std::string version = reinterpret_cast<const char*>(get_string(GL_VERSION));
  const std::string renderer = reinterpret_cast<const char*>(get_string(GL_RENDERER));
  SDL_GL_DeleteContext(context);
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);

  std::ofstream out(path, std::ios::binary);
  for (const std::string& part : {italian.title, italian.text, english.text, version, renderer}) {
    out << part << '\0';
  }
}

// Mesa's llvmpipe told to make core contexts up to OpenGL 3.2 only; Mesa
// reads that once a process, so the program and the copy of this test run
// in processes of their own.
TEST(WindowStartGui, WithoutOpenGl33TheReasonIsWhatTheDriverOffersSaidOnce) {
  if (const char* path = std::getenv(kNoticesVariable)) return write_notices(path);
  gui_testing::XvfbDisplay x({800, 600, 96});
  const std::string env = fmt::format("HOME='{}' DISPLAY={} MESA_GL_VERSION_OVERRIDE=3.2",
                                      gui_testing::private_home(), x.name());

  // The copy runs this one test whole: not a shard of it, and without
  // writing this run's results.
  vt::testing::TempDir dir;
  const std::string notices = (dir.path() / "notices").string();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto [copy_code, copy_said] = run_command(fmt::format(
      "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_OUTPUT {}='{}' {} '{}' "
      "--gtest_filter=WindowStartGui.WithoutOpenGl33TheReasonIsWhatTheDriverOffersSaidOnce 2>&1",
      kNoticesVariable, notices, env, exe));
  ASSERT_EQ(copy_code, 0) << copy_said;
  std::ifstream in(notices, std::ios::binary);
  std::vector<std::string> parts;
  for (std::string part; std::getline(in, part, '\0');) parts.push_back(part);
  ASSERT_EQ(parts.size(), 5u) << copy_said;
  const std::string& title = parts[0];
  const std::string& italian = parts[1];
  const std::string& english = parts[2];
  const std::string& version = parts[3];
  const std::string& renderer = parts[4];
  ASSERT_TRUE(version.starts_with("3.")) << version;
  ASSERT_NE(renderer.find("llvmpipe"), std::string::npos) << renderer;

  EXPECT_EQ(title, "Vantrel non può avviarsi");
  for (const std::string& box : {italian, english}) {
    EXPECT_EQ(occurrences(box, "OpenGL 3.3"), 1u) << box;
    EXPECT_NE(box.find(version), std::string::npos) << box;
    EXPECT_NE(box.find(renderer), std::string::npos) << box;
  }
  std::string ours = italian;
  for (const std::string& driver : {version, renderer}) ours.erase(ours.find(driver), driver.size());
  for (std::string_view word : {"the ", "is not", "available", "graphics", "offers", "needs", "context", "core"}) {
    EXPECT_EQ(ours.find(word), std::string::npos) << word << " in: " << italian;
  }
  EXPECT_EQ(occurrences(ours, ":"), 1u) << italian;

  // The program itself, on standard error (which reaches someone here, so it
  // shows no message box).
  const auto [code, said] = run_command(fmt::format("{} '{}' --demo 2>&1", env, VT_VANTREL_PROGRAM));
  EXPECT_EQ(code, 1) << said;
  const std::string line = "Vantrel: this computer's graphics driver doesn't offer OpenGL 3.3, which Vantrel needs; "
                           "it offers OpenGL " + version + " on " + renderer + "\n";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(occurrences(said, "OpenGL 3.3"), 1u) << said;
}

}  // namespace
}  // namespace vt::app
