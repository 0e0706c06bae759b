// Forgetting a paired device reports failures instead of hiding them.
#include <gtest/gtest.h>

#include <filesystem>

#include "library/paired_devices.h"
#include "vt/store/targets.h"

namespace vt::app {
namespace {

TEST(PairedDevices, ForgetClearsKeysAndReportsASaveFailure) {
  const store::Key32 key{9};
  store::Library library;
  store::Computer c = store::new_computer("Mac", "10.0.0.5");
  store::set_host_key(c, key);
  library.computers.push_back(c);

  // Without an identity store the library's keys are still cleared.
  EXPECT_EQ(forget_paired_device(nullptr, library, key), std::nullopt);
  EXPECT_FALSE(library.computers[0].host_key);

  // A library that cannot be written: the failure reaches the sheet.
  store::set_host_key(library.computers[0], key);
  library.file_path = std::filesystem::temp_directory_path() / "vt-no-such-dir" / "sub" / "computers.json";
  auto error = forget_paired_device(nullptr, library, key);
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
}

}  // namespace
}  // namespace vt::app
