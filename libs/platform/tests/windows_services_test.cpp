// The Windows form of the user's language, against the system itself (Wine in
// the cross-build's test run; the data protection and the folders are tested
// with their Linux forms). On Linux this file holds no test.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "vt/platform/ui_language.h"

namespace vt::platform {
namespace {

TEST(WindowsLanguage, LocaleNameInTheFormTheProgramReads) {
  auto name = ui_locale_name();
  ASSERT_TRUE(name);
  EXPECT_GE(name->size(), 2u);
  EXPECT_EQ(name->find('-'), std::string::npos) << *name;
}

}  // namespace
}  // namespace vt::platform
#endif
