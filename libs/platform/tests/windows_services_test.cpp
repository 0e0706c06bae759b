// The Windows forms of the platform services, against the system itself (Wine
// in the cross-build's test run). On Linux this file holds no test.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vt/platform/data_folder.h"
#include "vt/platform/protector.h"
#include "vt/platform/ui_language.h"

namespace vt::platform {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WindowsProtection, RoundTripsAndRefusesWhatIsNotOurs) {
  UserProtection p;
  const auto plain = bytes("hunter2 \xE2\x9C\x93");
  const auto entropy = bytes("vantrel-secrets");
  auto blob = p.protect(plain, entropy);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(std::string(blob->begin(), blob->end()).find("hunter2"), std::string::npos);
  auto back = p.unprotect(*blob, entropy);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, plain);

  auto empty = p.protect({}, entropy);
  ASSERT_TRUE(empty);
  EXPECT_EQ(p.unprotect(*empty, entropy).value_or(bytes("x")), std::vector<uint8_t>{});

  // Another entropy, cut bytes, no blob at all: refused alike. (A blob with
  // one byte changed inside is not among them: Wine 8's CryptUnprotectData
  // does not return on it.)
  const std::vector<std::vector<uint8_t>> refused = {std::vector<uint8_t>(blob->begin(), blob->begin() + 20), {}};
  EXPECT_EQ(p.unprotect(*blob, bytes("other")).error(), std::errc::bad_message);
  for (const auto& b : refused) EXPECT_EQ(p.unprotect(b, entropy).error(), ProtectErrc::NotProtectedForUser);
}

TEST(WindowsFolders, DataFolderFollowsAppDataElseTheKnownFolder) {
  const wchar_t* saved = ::_wgetenv(L"APPDATA");
  const std::wstring old = saved != nullptr ? saved : L"";
  ASSERT_EQ(::_wputenv_s(L"APPDATA", L"C:\\Users\\test\\Roaming"), 0);
  EXPECT_EQ(default_data_folder().value(), std::filesystem::path(L"C:\\Users\\test\\Roaming\\Vantrel"));
  // Not absolute: the shell's own roaming folder instead.
  ASSERT_EQ(::_wputenv_s(L"APPDATA", L"relative"), 0);
  auto known = default_data_folder();
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->is_absolute());
  EXPECT_EQ(known->filename(), std::filesystem::path("Vantrel"));
  (void)::_wputenv_s(L"APPDATA", old.c_str());
  auto home = home_folder();
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->is_absolute());
}

TEST(WindowsLanguage, LocaleNameInTheFormTheProgramReads) {
  auto name = ui_locale_name();
  ASSERT_TRUE(name);
  EXPECT_GE(name->size(), 2u);
  EXPECT_EQ(name->find('-'), std::string::npos) << *name;
}

}  // namespace
}  // namespace vt::platform
#endif
