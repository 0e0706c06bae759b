// A window on a graphics driver without OpenGL 3.3 says what the driver
// offers, never a text SDL kept from something else.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "vt/gui_testing/xvfb.h"

namespace vt::app {
namespace {

// The program on Mesa's llvmpipe told to make core contexts up to OpenGL 3.2
// only (Mesa reads that once a process, so the program runs in its own).
TEST(WindowStartGui, WithoutOpenGl33TheReasonIsWhatTheDriverOffers) {
  gui_testing::XvfbDisplay x({800, 600, 96});
  const std::string command = fmt::format("HOME='{}' DISPLAY={} MESA_GL_VERSION_OVERRIDE=3.2 '{}' --demo 2>&1",
                                          gui_testing::private_home(), x.name(), VT_VANTREL_PROGRAM);
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) said += buf;
  const int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_NE(said.find("Vantrel: OpenGL 3.3 is not available: the graphics driver makes no OpenGL 3.3 core "
                      "context; it offers OpenGL "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("llvmpipe"), std::string::npos) << said;
}

}  // namespace
}  // namespace vt::app
