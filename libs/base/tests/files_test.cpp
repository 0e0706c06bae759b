#include "vt/base/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vt/testing/temp_dir.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <set>
#include <thread>

#include "vt/base/owned_fd.h"
#include "vt/base/random.h"
#include "vt/base/utf8.h"

namespace fs = std::filesystem;
using namespace vt::base;

using vt::testing::TempDir;

namespace {

// A temporary file as a writer at work holds it: locked (flock) on Linux,
// open without read or write sharing on Windows.
class HeldByWriter {
 public:
  explicit HeldByWriter(const fs::path& path) {
#ifdef _WIN32
    handle_ = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    held_ = handle_ != INVALID_HANDLE_VALUE;
#else
    fd_ = OwnedFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    held_ = fd_ && ::flock(fd_.get(), LOCK_EX) == 0;
#endif
  }
  ~HeldByWriter() { release(); }
  bool held() const { return held_; }
  void release() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    fd_.reset();
#endif
  }

 private:
  bool held_ = false;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  OwnedFd fd_;
#endif
};

}  // namespace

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
  // A second process writes too (a second thread on Windows): unique temporary
  // names keep the writes apart.
#ifdef _WIN32
  std::atomic<bool> other_failed{false};
  std::jthread other([&] {
    for (int i = 0; i < 40; ++i) other_failed = other_failed || !write_file_atomic(target, std::string_view(i % 2 ? a : b));
  });
#else
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 40; ++i)
      if (!write_file_atomic(target, std::string_view(i % 2 ? a : b))) _exit(1);
    _exit(0);
  }
#endif
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(write_file_atomic(target, std::string_view(i % 2 ? b : a)));
    stop = true;
  });
  int reads = 0;
  while (!stop || reads < 10) {
    auto got = read_file(target);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got == a || *got == b) << "partial file of " << got->size() << " bytes";
    ++reads;
  }
#ifdef _WIN32
  other.join();
  EXPECT_FALSE(other_failed);
#else
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(AtomicReplace, FailureLeavesTargetUntouched) {
  TempDir d;
  auto target = d.path() / "sub" / "file";  // folder missing: cannot create the temporary file
  EXPECT_FALSE(write_file_atomic(target, std::string_view("x")));
  EXPECT_FALSE(fs::exists(target));
}

// What an interrupted write leaves is removed when the file's owner opens it;
// nothing else beside it is touched, and a temporary file that a writer still
// holds is left to that writer.
TEST(StaleTemporaries, OnlyLeftoversOfTheTargetAreRemoved) {
  TempDir d;
  auto target = d.path() / "computers.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("{}")));
  struct Entry {
    const char* name;
    bool removed;
  };
  const Entry entries[] = {
      {"computers.json.0123456789ab.tmp", true},   // a save cut short
      {"computers.json.ffffffffffff.tmp", true},
      {"computers.json.tmp", false},                // not a name the writer uses
      {"computers.tmp", false},
#ifndef _WIN32  // Windows' names ignore case: the same file as the first
      {"computers.json.0123456789AB.tmp", false},  // upper case: not ours
#endif
      {"computers.json.0123456789a.tmp", false},   // one digit short
      {"secrets.dpapi.0123456789ab.tmp", false},   // another file's leftover: its owner's
      {"computers.json.unreadable", false},
  };
  for (const auto& e : entries) ASSERT_TRUE(write_file_atomic(d.path() / e.name, std::string_view("partial")));
  // A link with a leftover's name is not followed, and what it points at stays
  // (Windows users cannot make links without a privilege: Linux only).
  ASSERT_TRUE(write_file_atomic(d.path() / "elsewhere", std::string_view("keep")));
#ifndef _WIN32
  fs::create_symlink(d.path() / "elsewhere", d.path() / "computers.json.aaaaaaaaaaaa.tmp");
#endif
  // A write in progress: its temporary file is held by the writer.
  auto busy = d.path() / "computers.json.bbbbbbbbbbbb.tmp";
  ASSERT_TRUE(write_file_atomic(busy, std::string_view("being written")));
  HeldByWriter writer(busy);
  ASSERT_TRUE(writer.held());

  EXPECT_EQ(remove_stale_temporaries(target), 2u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(d.path() / e.name), !e.removed) << e.name;
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(d.path() / "computers.json.aaaaaaaaaaaa.tmp"));
#endif
  EXPECT_EQ(*read_file(d.path() / "elsewhere"), "keep");
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_EQ(*read_file(target), "{}");
  // Once the writer is gone (its lock with it), the leftover goes too.
  writer.release();
  EXPECT_EQ(remove_stale_temporaries(target), 1u);
  EXPECT_FALSE(fs::exists(busy));
  EXPECT_EQ(remove_stale_temporaries(d.path() / "missing-folder" / "x"), 0u);
}

// A second program opening the same folder while this one saves never breaks
// a save: a temporary file in use is never taken away.
TEST(StaleTemporaries, CleaningWhileSavingNeverFailsASave) {
  TempDir d;
  auto target = d.path() / "store.dpapi";
  const std::string a(100000, 'a'), b(150000, 'b');
  int failed = 0;
  {
    std::jthread cleaner([&](std::stop_token stop) {
      while (!stop.stop_requested()) remove_stale_temporaries(target);
    });
    for (int i = 0; i < 300; ++i) failed += !write_file_atomic(target, std::string_view(i % 2 ? a : b));
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(*read_file(target), a);  // the last write (i = 299)
  int entries = 0;
  for (auto& e : fs::directory_iterator(d.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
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

TEST(FreeNames, NumberedNamesStayWithinTheFileSystemsLimit) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  std::string stem;
  for (int i = 0; i < 62; ++i) stem += emoji;
  stem += "ab";  // 250 bytes: the name with ".txt" is 254, with " 2" too long
  const fs::path wanted = fs::path("d") / path_from_utf8(stem + ".txt");
  std::set<fs::path> taken{wanted};
  for (int n = 2; n <= 12; ++n) {
    fs::path got = first_free_name(wanted, [&](const fs::path& p) { return taken.count(p) > 0; });
    const std::string name = utf8_from_path(got.filename());
    EXPECT_LE(name.size(), kMaxFileNameBytes) << n;
    EXPECT_TRUE(name.ends_with(" " + std::to_string(n) + ".txt")) << name;
    EXPECT_TRUE(utf8_valid(name)) << "whole characters";
    taken.insert(got);
  }
  // An extension that leaves no room for the counter is cut with the rest.
  const fs::path long_ext = fs::path("d") / ("a." + std::string(253, 'x'));
  fs::path got = first_free_name(long_ext, [&](const fs::path& p) { return p == long_ext; });
  EXPECT_EQ(utf8_from_path(got.filename()), "a." + std::string(251, 'x') + " 2");
  // And the real file system takes them.
  TempDir d;
  fs::path real = d.path() / path_from_utf8(stem + ".txt");
  std::ofstream(real).put('x');
  ASSERT_TRUE(fs::exists(real));
  fs::path second = first_free_name(real, [](const fs::path& p) { return fs::exists(p); });
  std::ofstream(second).put('x');
  EXPECT_TRUE(fs::exists(second)) << second;
}

TEST(FreeNames, ShortenedNamesKeepWholeCharactersAndTheExtension) {
  struct Case {
    std::string in;
    std::size_t max_bytes, max_chars;
    std::string want;
  };
  const std::string e = "\xC3\xA9";  // é, 2 bytes
  const Case cases[] = {
      {"short.txt", 255, 200, "short.txt"},
      {std::string(300, 'a') + ".pdf", 255, 1000, std::string(251, 'a') + ".pdf"},
      {std::string(300, 'a') + ".pdf", 255, 200, std::string(196, 'a') + ".pdf"},
      {e + e + e + e + ".txt", 9, 100, e + e + ".txt"},  // never half a character
      {e + e + e + e + ".txt", 7, 100, e + ".txt"},
      {std::string(20, 'a'), 10, 100, std::string(10, 'a')},              // no extension
      {std::string(20, 'a') + "." + std::string(40, 'x'), 10, 100, std::string(10, 'a')},  // no extension worth keeping
      {".hidden" + std::string(20, 'a'), 10, 100, ".hiddenaaa"},  // a leading dot starts no extension
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_file_name(c.in, c.max_bytes, c.max_chars), c.want) << c.in;
}

// A name outside ASCII (UTF-8 in our strings) is the same name on the disk:
// written, listed, numbered and moved aside under the characters it has.
TEST(Utf8Paths, NamesOutsideAsciiKeepTheirCharacters) {
  const std::string name = "B\xC3\xBCrot\xC3\xBCr-\xCE\xA3.txt";  // Bürotür-Σ.txt
  EXPECT_EQ(utf8_from_path(path_from_utf8(name)), name);
  EXPECT_TRUE(path_from_utf8(name) == fs::path(u8"B\u00fcrot\u00fcr-\u03a3.txt"));
  TempDir d;
  const fs::path file = d.path() / path_from_utf8(name);
  ASSERT_TRUE(write_file_atomic(file, std::string_view("x")));
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(d.path())) listed.push_back(utf8_from_path(entry.path().filename()));
  EXPECT_EQ(listed, std::vector<std::string>{name});
  EXPECT_EQ(*read_file(file), "x");
  const fs::path second = first_free_name(file, [](const fs::path& p) { return fs::exists(p); });
  EXPECT_EQ(utf8_from_path(second.filename()), "B\xC3\xBCrot\xC3\xBCr-\xCE\xA3 2.txt");
  auto aside = move_aside(file, "unreadable");
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(utf8_from_path(aside->filename()), "B\xC3\xBCrot\xC3\xBCr-\xCE\xA3.unreadable");
  EXPECT_EQ(*read_file(*aside), "x");
}

TEST(ReadFile, ReadsOnlyRegularFilesWithinTheLimit) {
  TempDir d;
  const fs::path regular = d.path() / "computers.json";
  ASSERT_TRUE(write_file_atomic(regular, std::string_view("{}")));
  EXPECT_EQ(*read_file(regular), "{}");
  EXPECT_EQ(read_file(d.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(d.path()).error(), std::errc::is_a_directory);
  EXPECT_FALSE(is_refused_file(read_file(d.path()).error()));
#ifndef _WIN32
  // A link to a regular file is followed.
  fs::create_symlink(regular, d.path() / "link.json");
  EXPECT_EQ(*read_file(d.path() / "link.json"), "{}");

  // A FIFO without a writer would block an open or a read for ever.
  const fs::path fifo = d.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file(fifo).error(), make_error_code(FileRefusal::NotRegular));
  // A link to a device that never ends.
  fs::create_symlink("/dev/zero", d.path() / "zero.json");
  EXPECT_EQ(read_file(d.path() / "zero.json").error(), make_error_code(FileRefusal::NotRegular));
  EXPECT_TRUE(is_refused_file(read_file(d.path() / "zero.json").error()));
#endif

  // Larger than the limit: refused before anything is read (a sparse file where the system has them).
  const fs::path large = d.path() / "large.json";
  std::ofstream(large).put('x');
  fs::resize_file(large, kMaxStoredFileBytes + 1);
  EXPECT_EQ(read_file(large).error(), make_error_code(FileRefusal::TooLarge));
  ASSERT_TRUE(write_file_atomic(regular, std::string(100, 'x')));
  EXPECT_EQ(read_file(regular, 99).error(), make_error_code(FileRefusal::TooLarge));
  EXPECT_EQ(read_file(regular, 100)->size(), 100u);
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
