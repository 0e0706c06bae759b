#include "vt/store/library.h"

#include <gtest/gtest.h>

#include "vt/testing/temp_dir.h"
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "vt/base/files.h"
#include "vt/base/random.h"

namespace fs = std::filesystem;
using namespace vt::store;

namespace {

using vt::testing::TempDir;

std::string fixture(std::string_view name) {
  auto bytes = vt::base::read_file(fs::path(VT_SOURCE_DIR) / "testing/fixtures/store" / name);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(const fs::path& p) {
  auto b = vt::base::read_file(p);
  return b ? *b : std::string("<missing>");
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
  return n;
}

// The record of a library with one computer, as a user would keep it.
Computer studio() {
  Computer c = new_computer("Studio", "192.168.1.20");
  c.id = "6F1C2A9E-53B7-4D20-9A41-0C8E7D3B5F12";
  c.last_connected = 1765600000;
  c.host_platform = "mac";
  return c;
}

// Every field away from its default, with texts that need escaping.
std::vector<Computer> full_computers() {
  Computer a = new_computer("Say \"hi\" \\ tab\there \xC3\xA9", "[fd7a:115c:a1e0::1]:5961");
  a.id = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
  a.port = 65535;
  a.stream_port = 0;
  a.bonjour_name = "";
  a.username = "anna";
  a.swap_control_command = true;
  a.sync_clipboard = false;
  a.view_only = true;
  a.last_connected = -5;
  a.tailscale_address = "100.101.102.103";
  a.quality = Quality::Fast;
  a.connection_mode = ConnectionMode::ScreenSharing;
  a.has_realtime_host = false;
  a.wake_addresses = {"AA:BB:CC:DD:EE:FF", ""};
  a.local_address = "192.168.1.9";
  a.host_key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  a.selka_service_name = "Studio (Selka)";
  a.host_platform = "amiga";
  Computer b = new_computer("Control \x01\x1B\b\f\r\n/\x7F", "mac.local");
  b.id = "11111111-2222-4333-9444-555555555555";
  b.bonjour_name = "Mac mini";
  b.last_connected = INT64_MAX;
  b.quality = Quality::High;
  b.connection_mode = ConnectionMode::Vantrel;
  b.has_realtime_host = true;
  return {a, b};
}

}  // namespace

TEST(LibraryFile, WriterMatchesGoldenFiles) {
  EXPECT_EQ(library_file_to_json({studio()}, {{"reconnectLast", "1"}}), fixture("library-one.json"));
  EXPECT_EQ(library_file_to_json({}, {}), fixture("library-empty.json"));
  // Settings go out in ascending byte order whatever order they came in.
  Settings settings;
  settings["zz"] = "\xC3\xBC";
  settings["reconnectLast"] = "1";
  settings["audio"] = "0";
  std::string full = library_file_to_json(full_computers(), settings);
  EXPECT_EQ(full, fixture("library-full.json"));
  EXPECT_EQ(full.back(), '}');
}

TEST(LibraryFile, RoundTripOfEveryField) {
  for (const char* name : {"library-one.json", "library-empty.json", "library-full.json"}) {
    std::string bytes = fixture(name);
    auto file = library_file_from_json(bytes);
    ASSERT_TRUE(file) << name << ": " << file.error().to_string();
    EXPECT_EQ(file->version, 1u);
    EXPECT_EQ(library_file_to_json(file->computers, file->settings), bytes) << name;
  }
  auto file = library_file_from_json(fixture("library-full.json"));
  ASSERT_TRUE(file);
  auto want = full_computers();
  ASSERT_EQ(file->computers.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(computer_eq(file->computers[i], want[i])) << i;
}

TEST(LibraryFile, AcceptedAndRejectedDocuments) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {"{\"version\":7,\"computers\":[],\"settings\":{}}  \n\r\t", true},
      {"{\"version\":4294967295}", true},
      {"{\"version\":4294967296}", false},
      {"{\"version\":-1}", false},
      {"{\"version\":1.0}", false},
      {"{\"version\":null}", false},
      {"{\"computers\":null}", false},
      {"{\"settings\":null}", false},
      {"{\"extra\":{\"deep\":[1,2,{\"x\":null}]},\"computers\":[{\"name\":\"a\"}]}", true},
      {"{\"computers\":[],\"computers\":[]}", false},
      {"{\"settings\":{\"a\":\"1\",\"a\":\"2\"}}", true},
      {"{\"settings\":{\"a\":1}}", false},
      {"{\"settings\":{\"a\":null}}", false},
      {"{\"computers\":[{\"quality\":\"ultra\"}]}", false},
      {"{\"computers\":[{\"name\":\"ok\"},{\"port\":70000}]}", false},
      {"[1,[],{}]", true},
      {"[1]", true},
      {"[1,[],{},4]", false},
      {"", false},
      {"\xEF\xBB\xBF{}", false},
      {"{", false},
      {"{} {}", false},
      {"{} x", false},
      {"null", false},
      {"[]", true},
  };
  for (const auto& c : cases) {
    auto r = library_file_from_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().to_string());
  }
  auto later = library_file_from_json("{\"settings\":{\"a\":\"1\",\"a\":\"2\"}}");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->settings.at("a"), "2");
  auto missing = library_file_from_json("{}");
  EXPECT_EQ(missing->version, 0u);
  auto trailing = library_file_from_json("{} x");
  EXPECT_EQ(trailing.error().message, "trailing characters");

  // Nesting: 127 levels read as values are fine inside a skipped member and
  // refused where they are read.
  std::string deep = "{\"extra\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_TRUE(library_file_from_json(deep));
}

TEST(LibraryFile, WriteJsonStringEscapes) {
  std::string out;
  write_json_string(out, "\"\\\t\xC3\xA9");
  EXPECT_EQ(out, "\"\\\"\\\\\\t\xC3\xA9\"");
}

TEST(Library, OpensMissingFileEmptyAndWritesOnFirstChange) {
  TempDir d;
  fs::path data = d.path() / "a" / "b";
  auto lib = open_library(data);
  ASSERT_TRUE(lib);
  EXPECT_TRUE(lib->computers.empty());
  EXPECT_EQ(lib->file_path, data / "computers.json");
  EXPECT_EQ(entries(data), 0u);
  ASSERT_TRUE(lib->upsert_computer(studio()));
  EXPECT_EQ(get(data / "computers.json"), library_file_to_json({studio()}, {}));
  EXPECT_EQ(entries(data), 1u);  // no temporary file left behind

  auto again = open_library(data);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->computers.size(), 1u);
  EXPECT_TRUE(computer_eq(again->computers[0], studio()));
}

TEST(Library, UnreadableFileIsMovedAsideWithoutDestroyingEarlierCopies) {
  TempDir d;
  fs::path file = d.path() / "computers.json";
  put(file, "{");
  put(d.path() / "computers.unreadable", "older copy");
  auto lib = open_library(d.path());
  ASSERT_TRUE(lib);
  EXPECT_TRUE(lib->computers.empty());
  EXPECT_EQ(lib->file_path, file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(get(d.path() / "computers.unreadable"), "older copy");
  EXPECT_EQ(get(d.path() / "computers 2.unreadable"), "{");
  EXPECT_EQ(lib->set_aside, d.path() / "computers 2.unreadable");

  // A byte-order mark, then an empty file: each gets a further free name.
  put(file, "\xEF\xBB\xBF{}");
  ASSERT_TRUE(open_library(d.path()));
  EXPECT_EQ(get(d.path() / "computers 3.unreadable"), "\xEF\xBB\xBF{}");
  put(file, "");
  ASSERT_TRUE(open_library(d.path()));
  EXPECT_EQ(get(d.path() / "computers 4.unreadable"), "");

  // The first change writes a fresh, valid file.
  ASSERT_TRUE(lib->set_setting("audio", "0"));
  auto reread = library_file_from_json(get(file));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->settings.at("audio"), "0");

  // The first unreadable file of a folder takes the plain name.
  TempDir e;
  put(e.path() / "computers.json", "{\"computers\":[{\"quality\":\"ultra\"}]}");
  ASSERT_TRUE(open_library(e.path()));
  EXPECT_EQ(get(e.path() / "computers.unreadable"), "{\"computers\":[{\"quality\":\"ultra\"}]}");
}

TEST(Library, OtherReadErrorsAreReturned) {
  TempDir d;
  fs::create_directories(d.path() / "computers.json");  // a folder of that name
  auto lib = open_library(d.path());
  EXPECT_FALSE(lib);
  EXPECT_TRUE(fs::is_directory(d.path() / "computers.json"));

  put(d.path() / "file", "x");
  EXPECT_FALSE(open_library(d.path() / "file" / "sub"));  // folder cannot be created
}

// A folder in the file's place: the library opened in its stead keeps the
// path and fails every save with the reason and the path, so no edit is taken
// for saved while it lives only in memory.
TEST(Library, AnUnopenedLibraryFailsEverySaveWithItsPath) {
  TempDir d;
  const fs::path file = d.path() / "computers.json";
  fs::create_directories(file / "inner");
  auto opened = open_library(d.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::errc::is_a_directory);
  Library lib = unopened_library(d.path(), opened.error());
  EXPECT_EQ(lib.file_path, file);
  const std::string why = file.string() + ": " + opened.error().message();
  EXPECT_EQ(io_error_text(lib.file_path, opened.error()), why);

  EXPECT_EQ(lib.upsert_computer(studio()).error(), std::errc::is_a_directory);
  EXPECT_EQ(take_failed_save(lib), why);
  EXPECT_FALSE(take_failed_save(lib));  // taken once
  EXPECT_FALSE(lib.set_setting("audio", "0"));
  EXPECT_FALSE(lib.duplicate_computer(studio().id, "(copy)"));
  EXPECT_EQ(take_failed_save(lib), why);
  EXPECT_EQ(lib.computers.size(), 2u);  // kept in memory, never reported saved
  // Even once the folder is gone the file is not written: it was never read.
  fs::remove_all(file);
  EXPECT_FALSE(save_library(lib));
  EXPECT_FALSE(fs::exists(file));

  // An ordinary library notes a failed save the same way.
  TempDir e;
  auto ordinary = open_library(e.path());
  ASSERT_TRUE(ordinary);
  fs::create_directories(e.path() / "computers.json" / "inner");
  EXPECT_FALSE(ordinary->upsert_computer(studio()));
  auto noted = take_failed_save(*ordinary);
  ASSERT_TRUE(noted);
  EXPECT_TRUE(noted->starts_with((e.path() / "computers.json").string() + ": ")) << *noted;
}

// What stands at the file's name is no file of ours: start-up never blocks on
// it nor reads without end; it is set aside as unreadable and the library
// starts empty.
TEST(Library, SpecialFilesAreSetAsideWithoutBlockingOrReadingForEver) {
  TempDir d;
  const fs::path file = d.path() / "computers.json";
#ifndef _WIN32  // FIFOs and device links are where the system has them
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // no writer: an open or read would wait for ever
  auto lib = open_library(d.path());
  ASSERT_TRUE(lib);
  EXPECT_TRUE(lib->computers.empty());
  EXPECT_EQ(lib->set_aside, d.path() / "computers.unreadable");
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));

  fs::create_symlink("/dev/zero", file);  // endless
  lib = open_library(d.path());
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->set_aside, d.path() / "computers 2.unreadable");
  EXPECT_TRUE(fs::is_symlink(d.path() / "computers 2.unreadable"));
  const fs::path oversized_aside = d.path() / "computers 3.unreadable";
#else
  const fs::path oversized_aside = d.path() / "computers.unreadable";
#endif

  {  // larger than any library (sparse: no disk used)
    std::ofstream f(file, std::ios::binary);
  }
  fs::resize_file(file, vt::base::kMaxStoredFileBytes + 1);
  auto oversized = open_library(d.path());
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->set_aside, oversized_aside);
  EXPECT_EQ(fs::file_size(oversized_aside), vt::base::kMaxStoredFileBytes + 1);

  ASSERT_TRUE(oversized->upsert_computer(studio()));  // the next change writes a fresh file
  EXPECT_TRUE(library_file_from_json(get(file)));
}

TEST(Library, DocumentReadBackAfterExtraMembersAndVersionZero) {
  TempDir d;
  put(d.path() / "computers.json", R"({"computers":[{"name":"A","id":"X","junk":1}],"other":true})");
  auto lib = open_library(d.path());
  ASSERT_TRUE(lib);
  ASSERT_EQ(lib->computers.size(), 1u);
  ASSERT_TRUE(lib->set_setting("reconnectLast", std::nullopt));  // absent key: still rewritten
  std::string written = get(d.path() / "computers.json");
  EXPECT_NE(written.find("\"version\": 1"), std::string::npos);
  EXPECT_EQ(written.find("junk"), std::string::npos);
  EXPECT_EQ(written.find("other"), std::string::npos);
}

TEST(Library, SaveFailureKeepsChangeInMemoryAndLeavesNoTemporaryFile) {
  TempDir d;
  auto lib = open_library(d.path());
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->upsert_computer(studio()));
  // A folder in the file's place makes the final rename fail (for root too).
  fs::remove(d.path() / "computers.json");
  fs::create_directories(d.path() / "computers.json" / "inner");
  Computer other = new_computer("Other", "h");
  EXPECT_FALSE(lib->upsert_computer(other));
  EXPECT_EQ(lib->computers.size(), 2u);
  EXPECT_FALSE(lib->set_setting("audio", "0"));
  EXPECT_EQ(lib->settings.at("audio"), "0");
  auto removed = lib->remove_computer(studio().id);
  EXPECT_FALSE(removed);
  EXPECT_EQ(lib->computers.size(), 1u);  // stays removed in memory
  EXPECT_FALSE(lib->duplicate_computer(other.id, "(copy)"));
  EXPECT_EQ(lib->computers.size(), 2u);  // the copy stays in memory
  EXPECT_EQ(entries(d.path()), 1u);        // no temporary file left behind
  // The next successful save writes every change made meanwhile.
  fs::remove_all(d.path() / "computers.json");
  ASSERT_TRUE(lib->set_setting("reconnectLast", "1"));
  auto reread = library_file_from_json(get(d.path() / "computers.json"));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->settings.size(), 2u);
  ASSERT_EQ(reread->computers.size(), 2u);
  EXPECT_EQ(reread->computers[0].id, other.id);
  EXPECT_EQ(reread->computers[1].name, "Other (copy)");
}

// The library's folder is moved away and a regular file takes its name: no save
// can create its temporary file there, whoever runs the test (root included).
TEST(Library, FailedSaveLeavesFileUnchanged) {
  TempDir d;
  const auto folder = d.path() / "library";
  fs::create_directory(folder);
  auto lib = open_library(folder);
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->upsert_computer(studio()));
  std::string before = get(folder / "computers.json");
  fs::rename(folder, d.path() / "away");
  put(folder, "a file, not a folder");
  EXPECT_FALSE(lib->upsert_computer(new_computer("Other", "h")));
  fs::remove(folder);
  fs::rename(d.path() / "away", folder);
  EXPECT_EQ(get(folder / "computers.json"), before);
  EXPECT_EQ(entries(folder), 1u);
  EXPECT_EQ(lib->computers.size(), 2u);  // the change stays in memory for the next save
}

TEST(Library, LeftoverTemporaryFileDoesNotBlockSaving) {
  TempDir d;
  put(d.path() / "computers.tmp", "half");
  auto lib = open_library(d.path());
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->upsert_computer(studio()));
  EXPECT_TRUE(library_file_from_json(get(d.path() / "computers.json")));
}

TEST(Library, MemoryLibraryNeverTouchesDisk) {
  TempDir d;
  Library lib;
  Computer c = studio();
  EXPECT_TRUE(lib.upsert_computer(c));
  EXPECT_TRUE(lib.set_setting("audio", "1"));
  EXPECT_TRUE(lib.forget_host_key("x"));
  auto dup = lib.duplicate_computer(c.id, "(copy)");
  ASSERT_TRUE(dup && *dup);
  auto removed = lib.remove_computer(c.id);
  ASSERT_TRUE(removed && *removed);
  EXPECT_TRUE(save_library(lib));
  EXPECT_EQ(lib.computers.size(), 1u);
  EXPECT_EQ(entries(d.path()), 0u);
}

TEST(Library, MostRecentComputer) {
  Library lib;
  lib.computers = {new_computer("a", ""), new_computer("b", ""), new_computer("c", ""), new_computer("d", "")};
  EXPECT_EQ(lib.most_recent_computer(), nullptr);
  lib.computers[0].last_connected = 50;
  lib.computers[1].last_connected = 100;
  lib.computers[2].last_connected = 100;
  lib.computers[3].last_connected = -7;
  EXPECT_EQ(lib.most_recent_computer(), &lib.computers[2]);
}

TEST(Library, ForgetHostKeyClearsEveryMatchIgnoringAsciiCase) {
  TempDir d;
  auto lib = open_library(d.path());
  ASSERT_TRUE(lib);
  std::string key(64, 'a');
  Computer a = new_computer("a", ""), b = new_computer("b", ""), c = new_computer("c", "");
  a.host_key = key;
  a.selka_service_name = "A";
  b.host_key = std::string(64, 'A');
  b.selka_service_name = "B";
  c.host_key = std::string(63, 'a');
  c.selka_service_name = "C";
  lib->computers = {a, b, c};
  ASSERT_TRUE(lib->forget_host_key(std::string(64, 'b')));
  EXPECT_FALSE(fs::exists(d.path() / "computers.json"));  // no match: nothing written
  ASSERT_TRUE(lib->forget_host_key(std::string(64, 'A')));
  EXPECT_FALSE(lib->computers[0].host_key || lib->computers[0].selka_service_name);
  EXPECT_FALSE(lib->computers[1].host_key || lib->computers[1].selka_service_name);
  EXPECT_TRUE(lib->computers[2].host_key && lib->computers[2].selka_service_name);
  EXPECT_TRUE(fs::exists(d.path() / "computers.json"));
}

TEST(Library, SearchFindsAccentsAndCaseAndOrdersResults) {
  Library lib;
  auto add = [&](std::string name, std::string host, std::optional<int64_t> last) {
    Computer c = new_computer(name, host);
    c.last_connected = last;
    lib.computers.push_back(c);
  };
  add("Mac mini", "10.0.0.2", std::nullopt);           // 0
  add("Server", "mac.local", 5);                       // 1
  add("Beta", "192.168.1.7", std::nullopt);            // 2
  add("alpha", "192.168.1.8", std::nullopt);           // 3
  add("\xC3\x89LYS\xC3\x89\x45", "x", 9);               // 4: ÉLYSÉE
  add("Mac", "a", std::nullopt);                       // 5
  add("Mac", "b", std::nullopt);                       // 6
  add("STRA\xC3\x9F\x45", "y", std::nullopt);          // 7: STRAßE
  add("\xC4\xB0stanbul", "z", std::nullopt);           // 8: İstanbul

  auto names = [&](std::string_view q) {
    std::vector<std::size_t> idx;
    for (const Computer* c : lib.search_computers(q)) idx.push_back(static_cast<std::size_t>(c - lib.computers.data()));
    return idx;
  };
  // Blank query: connected newest first, then by lower-cased name, ties in library order.
  EXPECT_EQ(names(""), (std::vector<std::size_t>{4, 1, 3, 2, 8, 5, 6, 0, 7}));
  EXPECT_EQ(names(" \t\xE3\x80\x80"), names(""));
  EXPECT_EQ(names("  MAC \xC2\xA0"), (std::vector<std::size_t>{1, 5, 6, 0}));
  EXPECT_EQ(names("192.168"), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(names("\xC3\xA9lys\xC3\xA9" "e"), (std::vector<std::size_t>{4}));  // élysée
  EXPECT_EQ(names("elysee"), (std::vector<std::size_t>{}));                     // accents are not dropped
  EXPECT_EQ(names("stra\xC3\x9F"), (std::vector<std::size_t>{7}));
  EXPECT_EQ(names("i\xCC\x87stanbul"), (std::vector<std::size_t>{8}));         // İ lowers to i + dot above
  EXPECT_EQ(names("nothing"), (std::vector<std::size_t>{}));

  EXPECT_TRUE(computer_search_is_less(lib.computers[1], lib.computers[0]));
  EXPECT_TRUE(computer_search_is_less(lib.computers[3], lib.computers[2]));
  EXPECT_FALSE(computer_search_is_less(lib.computers[5], lib.computers[6]));
}

TEST(Library, UpsertDuplicateRemove) {
  TempDir d;
  auto lib = open_library(d.path());
  ASSERT_TRUE(lib);
  Computer a = new_computer("A", "a"), b = new_computer("B", "b");
  ASSERT_TRUE(lib->upsert_computer(a));
  ASSERT_TRUE(lib->upsert_computer(b));
  Computer a2 = computer_clone(a);
  a2.name = "A2";
  ASSERT_TRUE(lib->upsert_computer(a2));
  ASSERT_EQ(lib->computers.size(), 2u);
  EXPECT_EQ(lib->computers[0].name, "A2");  // keeps its position

  Computer conn = studio();
  conn.host_key = std::string(64, 'f');
  conn.selka_service_name = "svc";
  conn.wake_addresses = {"AA:BB:CC:DD:EE:FF"};
  ASSERT_TRUE(lib->upsert_computer(conn));
  auto dup = lib->duplicate_computer(conn.id, "(copy)");
  ASSERT_TRUE(dup && *dup);
  EXPECT_EQ(lib->computers.back(), **dup);
  EXPECT_NE((*dup)->id, conn.id);
  EXPECT_EQ((*dup)->id.size(), 36u);
  EXPECT_EQ((*dup)->name, "Studio (copy)");
  EXPECT_FALSE((*dup)->last_connected);
  Computer expect = computer_clone(conn);
  expect.id = (*dup)->id;
  expect.name = "Studio (copy)";
  expect.last_connected.reset();
  EXPECT_TRUE(computer_eq(**dup, expect));

  auto none = lib->duplicate_computer("nope", "(copy)");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::string before = get(d.path() / "computers.json");
  auto not_there = lib->remove_computer("nope");
  ASSERT_TRUE(not_there);
  EXPECT_FALSE(*not_there);
  auto removed = lib->remove_computer(b.id);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->name, "B");
  auto reread = library_file_from_json(get(d.path() / "computers.json"));
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->computers.size(), 3u);
  EXPECT_EQ(reread->computers[0].name, "A2");
  EXPECT_EQ(reread->computers[1].id, conn.id);
  EXPECT_EQ(reread->computers[2].id, (*dup)->id);
  EXPECT_NE(before, get(d.path() / "computers.json"));
}

// Every change takes the library to a revision it never had, saved or not,
// written or failed; a change that is no change keeps it. No two libraries
// share a revision, so one put in the place of another is seen as well.
TEST(Library, EveryChangeGivesANewRevision) {
  TempDir d;
  auto opened = open_library(d.path());
  ASSERT_TRUE(opened);
  Library memory;
  Library unwritable = unopened_library(d.path() / "other", std::make_error_code(std::errc::is_a_directory));
  EXPECT_NE(opened->revision, memory.revision);
  EXPECT_NE(memory.revision, unwritable.revision);
  EXPECT_NE(Library{}.revision, Library{}.revision);

  for (Library* lib : {&*opened, &memory, &unwritable}) {
    const Computer c = studio();
    std::set<uint64_t> seen{lib->revision};
    const auto changed = [&](const char* what) {
      EXPECT_TRUE(seen.insert(lib->revision).second) << what << " in " << lib->file_path.value_or("memory");
    };
    (void)lib->upsert_computer(c);
    changed("upsert");
    lib->computers[0].name = "Renamed";  // changed in place, then saved
    (void)save_library(*lib);
    changed("save");
    (void)lib->set_setting("audio", "0");
    changed("setting");
    (void)lib->duplicate_computer(c.id, "(copy)");
    changed("duplicate");
    lib->computers[0].host_key = std::string(64, 'a');
    (void)lib->forget_host_key(std::string(64, 'A'));
    changed("forget host key");
    (void)lib->remove_computer(c.id);
    changed("remove");
    const uint64_t before = lib->revision;
    (void)lib->forget_host_key(std::string(64, 'b'));  // no match
    (void)lib->remove_computer("nope");
    EXPECT_EQ(lib->revision, before);
  }
}
