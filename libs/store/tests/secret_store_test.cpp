/*
 * Tests the secret store in three layers: the plain JSON form of a secret map, the protectors that
 * wrap that form into file bytes, and the store that keeps entries in memory and writes a
 * protected file only when they really change. SecretsDir keeps the store's data folder apart from
 * the key folder. CountingProtector wraps a DpapiProtector so a test can count protect calls and
 * make them fail after the store owns it. Content that cannot be unprotected or parsed is moved to
 * the next free "secrets N.unreadable" name and the store starts empty. Other read errors make
 * opening fail and leave the file as it was.
 */
#include "vt/store/secret_store.h"

#include <gtest/gtest.h>

#include "vt/testing/temp_dir.h"
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "vt/base/files.h"
#include "vt/base/random.h"
#include "vt/base/text.h"

namespace fs = std::filesystem;
using namespace vt::store;

namespace {

// The "data" folder holds the store's file and "keys" the DpapiProtector key folder, so a test can
// change the key folder's permissions or wipe the data folder without touching the other.
struct SecretsDir : vt::testing::TempDir {
  SecretsDir() : vt::testing::TempDir("vt-secrets") {}
  fs::path data() const { return path() / "data"; }
  fs::path keys() const { return path() / "keys"; }
};

using vt::base::text_bytes;

// Copies the bytes one for one into a string, so protector output can be compared with string
// literals.
std::string text_of(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// Counts protect calls (one per write) and can be told to fail.
struct CountingProtector final : Protector {
  // Both counters are shared_ptrs so the test keeps a handle after the protector is moved into the
  // store as a unique_ptr.
  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  DpapiProtector inner;
  explicit CountingProtector(fs::path keys) : inner(std::move(keys)) {}
  // Counts the call before checking fail, so a refused write is still counted; when failing it
  // returns io_error without calling the wrapped protector.
  ProtectResult protect(std::span<const uint8_t> plain) const override {
    ++*writes;
    if (*fail) return std::unexpected(std::make_error_code(std::errc::io_error));
    return inner.protect(plain);
  }
  // Reads are passed through uncounted, so writes counts only protect calls.
  ProtectResult unprotect(std::span<const uint8_t> data) const override { return inner.unprotect(data); }
  std::string_view name() const override { return "dpapi"; }
};

// Sorted so the comparisons do not depend on the order the directory iterator yields.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SecretsPlainForm, IsCompactJsonInByteOrderOfKeys) {
  SecretMap m;
  EXPECT_EQ(secrets_to_json(m), "{}");
  m["tailscale"] = R"({"kind":"apiKey","key":"tskey"})";
  m["password:B7"] = "pa\"ss\\w\x01\x1b\n/\x7f\xc3\xa9";
  m["Password:Z"] = "upper";  // 'P' sorts before 'p' and 't'
  EXPECT_EQ(secrets_to_json(m),
            R"({"Password:Z":"upper","password:B7":"pa\"ss\\w\u0001\u001b\n/)"
            "\x7f\xc3\xa9"
            R"(","tailscale":"{\"kind\":\"apiKey\",\"key\":\"tskey\"}"})");
  EXPECT_EQ(*secrets_from_json(secrets_to_json(m)), m);
}

// Only a single object whose values are all strings is accepted. A repeated key keeps its last
// value, and a surrogate-pair escape becomes four UTF-8 bytes. A lone high surrogate, a raw 0xFF
// byte, a trailing comma, a byte-order mark, a comment or trailing text is refused.
TEST(SecretsPlainForm, ReadsObjectsOfStringsOnly) {
  struct Case {
    std::string_view text;
    std::optional<SecretMap> expected;  // none: an error
  };
  const Case cases[] = {
      {"{}", SecretMap{}},
      {" {\t\"a\" :\r\n\"1\" , \"b\":\"\\u00e9\\n\"}\n", SecretMap{{"a", "1"}, {"b", "\xc3\xa9\n"}}},
      {R"({"a":"1","a":"2"})", SecretMap{{"a", "2"}}},
      {R"({"k":"\ud83d\ude00"})", SecretMap{{"k", "\xf0\x9f\x98\x80"}}},
      {"", std::nullopt},
      {"{} {}", std::nullopt},
      {"{}x", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"({"a":null})", std::nullopt},
      {R"({"a":true})", std::nullopt},
      {R"({"a":{"b":"c"}})", std::nullopt},
      {R"({"a":["b"]})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"("a")", std::nullopt},
      {"{\"a\":\"\xff\"}", std::nullopt},
      {R"({"a":"\ud800"})", std::nullopt},
      {R"({"a":"1",})", std::nullopt},
      {"\xef\xbb\xbf{}", std::nullopt},
      {"{/*c*/}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = secrets_from_json(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
      // Each refusal must carry a non-empty message.
      if (!r) {
        EXPECT_FALSE(r.error().empty());
      }
    }
  }
}

// Unprotect needs the exact marker followed by a line feed. A marker with nothing after it yields
// empty plain text. A missing line feed, one changed letter, empty input or bare JSON all fail
// with the same message, and each counts as unusable content.
TEST(DevProtector, PutsTheMarkerLineFirstAndRequiresIt) {
  DevProtector p;
  EXPECT_EQ(p.name(), "dev");
  EXPECT_EQ(text_of(*p.protect(text_bytes("{}"))), "VANTREL-DEV-KEYCHAIN\n{}");
  EXPECT_EQ(text_of(*p.unprotect(text_bytes("VANTREL-DEV-KEYCHAIN\n{}"))), "{}");
  EXPECT_TRUE(p.unprotect(text_bytes("VANTREL-DEV-KEYCHAIN\n"))->empty());
  for (std::string_view bad : {"VANTREL-DEV-KEYCHAIN", "VANTREL-DEV-KEYCHAIn\n{}", "", "{}"}) {
    auto r = p.unprotect(text_bytes(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "not a development keychain");
    EXPECT_TRUE(is_unusable_content(r.error()));
  }
}

// The blob must not contain the plain text. A protector with a different key folder cannot
// unprotect it, and that failure is classed as unusable content.
TEST(DpapiProtector, RoundTripsUnderTheUsersKeyOnly) {
  SecretsDir d;
  DpapiProtector p(d.keys());
  EXPECT_EQ(p.name(), "dpapi");
  auto blob = *p.protect(text_bytes("{\"a\":\"b\"}"));
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find("\"a\""), std::string::npos);
  EXPECT_EQ(text_of(*p.unprotect(blob)), "{\"a\":\"b\"}");
#ifndef _WIN32  // our stand-in's users are key folders; Windows has one user here
  auto other = DpapiProtector(d.path() / "other-user").unprotect(blob);
  ASSERT_FALSE(other);
  EXPECT_TRUE(is_unusable_content(other.error()));
#endif
}

// The nested data folder does not exist yet, and no file appears until the first real change.
TEST(SecretStore, KeepsSecretsAcrossOpeningsAndWritesOnlyOnChange) {
  SecretsDir d;
  auto counting = std::make_unique<CountingProtector>(d.keys());
  auto writes = counting->writes;
  auto store = open_secret_store(d.data() / "nested", std::move(counting));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->file_path(), d.data() / "nested" / "secrets.dpapi");
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(fs::exists(*store->file_path()));

  ASSERT_TRUE(store->set_secret("password:abc", "hunter2"));
  ASSERT_TRUE(store->set_secret("tailscale", R"({"kind":"apiKey","key":"k"})"));
  EXPECT_EQ(*writes, 2);
  // Repeating a value, or removing an absent key with nullopt or with an empty string, leaves
  // writes at 2. Setting and then emptying "password:gone" costs two more, giving 4, and the empty
  // string removes the key.
  ASSERT_TRUE(store->set_secret("password:abc", "hunter2"));  // same value: nothing written
  ASSERT_TRUE(store->set_secret("password:absent", std::nullopt));
  ASSERT_TRUE(store->set_secret("password:absent", ""));
  EXPECT_EQ(*writes, 2);
  ASSERT_TRUE(store->set_secret("password:gone", "x"));
  ASSERT_TRUE(store->set_secret("password:gone", ""));  // present: removed and written
  EXPECT_EQ(*writes, 4);
  EXPECT_FALSE(store->get("password:gone"));

  // A plain DpapiProtector reopens the same file with the same entries, and only the file is left
  // in the folder.
  auto again = open_secret_store(d.data() / "nested", std::make_unique<DpapiProtector>(d.keys()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries(), store->entries());
  EXPECT_EQ(again->get("password:abc"), "hunter2");
  EXPECT_EQ(folder_names(d.data() / "nested"), std::vector<std::string>{"secrets.dpapi"});
  // The plain form was protected, never written in the clear.
  EXPECT_EQ(vt::base::read_file(*again->file_path())->find("hunter2"), std::string::npos);
}

// Each case leaves an earlier secrets.unreadable in place, so the bad file goes to "secrets
// 2.unreadable" with its bytes unchanged. The cases cover failures to unprotect (flipped,
// truncated, empty, other key) and failures to parse the plain form (number value, two objects).
// They also cover bytes that were never protected.
TEST(SecretStore, UnusableFileIsSetAsideAndTheStoreStartsEmpty) {
  SecretsDir d;
  DpapiProtector mine(d.keys());
  auto good = *mine.protect(text_bytes(R"({"password:a":"pw"})"));
  auto flipped = good;
  // XOR with 0x20 flips one bit of the middle byte.
  flipped[flipped.size() / 2] ^= 0x20;
  struct Case {
    std::string what;
    std::vector<uint8_t> file;
  };
  const Case cases[] = {
      {"a flipped byte", flipped},
#ifndef _WIN32  // our stand-in's users are key folders
      {"another user's key", *DpapiProtector(d.path() / "other").protect(text_bytes(R"({"password:a":"pw"})"))},
#endif
      {"a truncated blob", {good.begin(), good.end() - 1}},
      {"an empty file", {}},
      {"a number as a value", *mine.protect(text_bytes(R"({"password:a":7})"))},
      {"a second object after the first", *mine.protect(text_bytes("{}{}"))},
      {"plain text", {'{', '}'}},
  };
  for (const auto& c : cases) {
    fs::remove_all(d.data());
    fs::create_directories(d.data());
    auto file = d.data() / "secrets.dpapi";
    ASSERT_TRUE(vt::base::write_file_atomic(file, std::span<const uint8_t>(c.file)));
    ASSERT_TRUE(vt::base::write_file_atomic(d.data() / "secrets.unreadable", std::string_view("earlier")));

    auto store = open_secret_store(d.data(), std::make_unique<DpapiProtector>(d.keys()));
    ASSERT_TRUE(store) << c.what << ": " << store.error().message();
    EXPECT_TRUE(store->entries().empty()) << c.what;
    EXPECT_FALSE(fs::exists(file)) << c.what;
    // The earlier copy survives; this one goes to the next free name.
    EXPECT_EQ(*vt::base::read_file(d.data() / "secrets.unreadable"), "earlier") << c.what;
    EXPECT_EQ(*vt::base::read_file(d.data() / "secrets 2.unreadable"), text_of(c.file)) << c.what;

    // After a set-aside, the next change writes a fresh file that reopens with only that entry.
    ASSERT_TRUE(store->set_secret("password:b", "new")) << c.what;
    auto again = open_secret_store(d.data(), std::make_unique<DpapiProtector>(d.keys()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entries(), (SecretMap{{"password:b", "new"}})) << c.what;
  }
  // A plain form with a line feed after it is fine.
  ASSERT_TRUE(vt::base::write_file_atomic(d.data() / "secrets.dpapi",
                                          std::span<const uint8_t>(*mine.protect(text_bytes("{\"a\":\"b\"}\n")))));
  // One line feed after the object is accepted, unlike a second object.
  EXPECT_EQ(open_secret_store(d.data(), std::make_unique<DpapiProtector>(d.keys()))->get("a"), "b");
}

// These failures make opening fail and must leave the existing file as it was, with nothing moved
// aside.
TEST(SecretStore, ErrorsThatSayNothingAboutTheFileLeaveItAlone) {
  SecretsDir d;
  {
    auto store = open_secret_store(d.data(), std::make_unique<DpapiProtector>(d.keys()));
    ASSERT_TRUE(store->set_secret("password:a", "pw"));
  }
  auto file = d.data() / "secrets.dpapi";
  auto before = *vt::base::read_file(file);

#ifndef _WIN32  // the key file of our DPAPI stand-in; Windows keeps the user's key itself
  // The user's key is open to others: refused, and the secrets file is not touched.
  fs::permissions(d.keys(), fs::perms(0755));
  auto refused = open_secret_store(d.data(), std::make_unique<DpapiProtector>(d.keys()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), vt::platform::ProtectErrc::KeyNotPrivate);
  EXPECT_EQ(*vt::base::read_file(file), before);
  EXPECT_EQ(folder_names(d.data()), std::vector<std::string>{"secrets.dpapi"});
  fs::permissions(d.keys(), fs::perms(0700));
#endif

  // A data folder that cannot be made, and a file that cannot be read.
  ASSERT_TRUE(vt::base::write_file_atomic(d.path() / "plain-file", std::string_view("x")));
  // The data folder cannot be created because its parent is a regular file.
  EXPECT_FALSE(open_secret_store(d.path() / "plain-file" / "data", std::make_unique<DevProtector>()));
  // A folder at the file's name cannot be read as a file: opening fails and the folder stays.
  fs::create_directories(d.path() / "odd" / "secrets.dpapi");
  EXPECT_FALSE(open_secret_store(d.path() / "odd", std::make_unique<DpapiProtector>(d.keys())));
  EXPECT_TRUE(fs::is_directory(d.path() / "odd" / "secrets.dpapi"));
}

// The store is built from the failed open's error. It keeps the file path, returns that same error
// from a changing set_secret, and keeps the value in memory. take_failed_save yields "path:
// message" once and then nothing.
TEST(SecretStore, AnUnopenedStoreFailsEveryWriteWithItsPath) {
  SecretsDir d;
  const fs::path file = d.data() / "secrets.dpapi";
  fs::create_directories(file);
  auto opened = open_secret_store(d.data(), std::make_unique<DpapiProtector>(d.keys()));
  ASSERT_FALSE(opened);
  SecretStore store = unopened_secret_store(d.data(), std::make_unique<DpapiProtector>(d.keys()), opened.error());
  EXPECT_EQ(store.file_path(), file);
  EXPECT_EQ(store.set_secret("password:a", "pw").error(), opened.error());
  EXPECT_EQ(store.get("password:a"), "pw");  // kept in memory for this run
  EXPECT_EQ(store.take_failed_save(), file.string() + ": " + opened.error().message());
  EXPECT_FALSE(store.take_failed_save());
  // An unchanged value needs no write, so it succeeds even though the store cannot save.
  EXPECT_TRUE(store.set_secret("password:a", "pw"));  // nothing changed: nothing to write
  fs::remove(file);
  // Even with the folder gone, a change still fails and no file is created.
  EXPECT_FALSE(store.set_secret("tailscale", "t"));  // a file that was never read is never replaced
  EXPECT_FALSE(fs::exists(file));
}

#ifndef _WIN32  // FIFOs are where the system has them
// A FIFO with no writer must not block opening. It moves to the first free name,
// secrets.unreadable, still as a FIFO. The next change writes a regular file.
TEST(SecretStore, SpecialFilesAreSetAside) {
  SecretsDir d;
  const fs::path file = d.data() / "secrets.dpapi";
  fs::create_directories(d.data());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto store = open_secret_store(d.data(), std::make_unique<DpapiProtector>(d.keys()));
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(fs::is_fifo(d.data() / "secrets.unreadable"));
  ASSERT_TRUE(store->set_secret("password:a", "pw"));
  EXPECT_TRUE(fs::is_regular_file(file));
}
#endif

TEST(SecretStore, FailedWriteKeepsTheChangeInMemoryAndThePreviousFile) {
  SecretsDir d;
  auto counting = std::make_unique<CountingProtector>(d.keys());
  auto fail = counting->fail;
  auto store = open_secret_store(d.data(), std::move(counting));
  ASSERT_TRUE(store->set_secret("password:a", "one"));
  auto before = *vt::base::read_file(d.data() / "secrets.dpapi");
  *fail = true;
  EXPECT_FALSE(store->set_secret("password:a", "two"));
  EXPECT_EQ(store->get("password:a"), "two");
  EXPECT_EQ(*vt::base::read_file(d.data() / "secrets.dpapi"), before);
  *fail = false;
  // Once protect works again, the next change writes both the earlier unsaved value and the new
  // one.
  ASSERT_TRUE(store->set_secret("tailscale", "t"));  // the next save writes both
  auto again = open_secret_store(d.data(), std::make_unique<DpapiProtector>(d.keys()));
  EXPECT_EQ(again->entries(), (SecretMap{{"password:a", "two"}, {"tailscale", "t"}}));
}

// A store built from a protector alone has no file path. Sets and removals succeed in memory and
// nothing appears in the folder.
TEST(SecretStore, MemoryStoreNeverWrites) {
  SecretsDir d;
  SecretStore store(std::make_unique<DevProtector>());
  EXPECT_FALSE(store.file_path());
  EXPECT_EQ(store.protector().name(), "dev");
  ASSERT_TRUE(store.set_secret("password:x", "typed"));
  EXPECT_EQ(store.get("password:x"), "typed");
  ASSERT_TRUE(store.set_secret("password:x", std::nullopt));
  EXPECT_TRUE(store.entries().empty());
  EXPECT_TRUE(fs::is_empty(d.path()));
}
