#include "vt/base/files.h"

#include <gtest/gtest.h>

#include "vt/testing/temp_dir.h"
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "vt/base/random.h"

namespace fs = std::filesystem;
using namespace vt::base;

using vt::testing::TempDir;

TEST(AtomicReplace, WritesNewContentAndLeavesNoTemporaryFile) {
  TempDir d;
  auto target = d.path() / "computers.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
  ASSERT_TRUE(write_file_atomic(target, std::string_view("new content")));
  EXPECT_EQ(*read_file(target), "new content");
  int entries = 0;
  for (auto& e : fs::directory_iterator(d.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(read_file(d.path() / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(AtomicReplace, ReaderSeesOldOrNewNeverPartialEvenAcrossProcesses) {
  TempDir d;
  auto target = d.path() / "store";
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(write_file_atomic(target, std::string_view(a)));
  // A second process writes too: unique temporary names keep the writes apart.
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 40; ++i)
      if (!write_file_atomic(target, std::string_view(i % 2 ? a : b))) _exit(1);
    _exit(0);
  }
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(write_file_atomic(target, std::string_view(i % 2 ? b : a)));
    stop = true;
  });
  int reads = 0;
  while (!stop || reads < 10) {
    auto got = read_file(target);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got == a || *got == b) << "partial file of " << got->size() << " bytes";
    ++reads;
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AtomicReplace, FailureLeavesTargetUntouched) {
  TempDir d;
  auto target = d.path() / "sub" / "file";  // folder missing: cannot create the temporary file
  EXPECT_FALSE(write_file_atomic(target, std::string_view("x")));
  EXPECT_FALSE(fs::exists(target));
}

TEST(MoveAside, NeverDestroysAnEarlierCopy) {
  TempDir d;
  auto f = d.path() / "computers.json";
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(write_file_atomic(f, std::string_view("bad " + std::to_string(i))));
    auto where = move_aside(f, "unreadable");
    ASSERT_TRUE(where);
    EXPECT_FALSE(fs::exists(f));
  }
  EXPECT_EQ(*read_file(d.path() / "computers.unreadable"), "bad 1");
  EXPECT_EQ(*read_file(d.path() / "computers 2.unreadable"), "bad 2");
  EXPECT_EQ(*read_file(d.path() / "computers 3.unreadable"), "bad 3");
}

TEST(FreeNames, CounterGoesBeforeTheExtension) {
  auto taken = [](std::initializer_list<const char*> names) {
    return [set = std::set<fs::path>(names.begin(), names.end())](const fs::path& p) { return set.count(p) > 0; };
  };
  EXPECT_EQ(first_free_name("d/report.pdf", taken({})), "d/report.pdf");
  EXPECT_EQ(first_free_name("d/report.pdf", taken({"d/report.pdf"})), "d/report 2.pdf");
  EXPECT_EQ(first_free_name("d/report.pdf", taken({"d/report.pdf", "d/report 2.pdf"})), "d/report 3.pdf");
  EXPECT_EQ(first_free_name("d/archive.tar.gz", taken({"d/archive.tar.gz"})), "d/archive.tar 2.gz");
  EXPECT_EQ(first_free_name("d/README", taken({"d/README"})), "d/README 2");
}

TEST(RenameNoReplace, RefusesToReplace) {
  TempDir d;
  ASSERT_TRUE(write_file_atomic(d.path() / "a", std::string_view("A")));
  ASSERT_TRUE(write_file_atomic(d.path() / "b", std::string_view("B")));
  EXPECT_EQ(rename_no_replace(d.path() / "a", d.path() / "b").error(), std::errc::file_exists);
  EXPECT_EQ(*read_file(d.path() / "b"), "B");
  EXPECT_TRUE(rename_no_replace(d.path() / "a", d.path() / "c"));
  EXPECT_EQ(*read_file(d.path() / "c"), "A");
}
