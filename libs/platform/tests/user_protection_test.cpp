// The user's data protection: what holds for both forms (DPAPI on Windows,
// the key file here), then the key file's own rules.
#include "vt/platform/user_protection.h"

#include <gtest/gtest.h>

#include "vt/testing/temp_dir.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <string>
#include <thread>

#include "vt/base/files.h"
#include "vt/base/random.h"
#include "vt/base/text.h"

namespace fs = std::filesystem;
using vt::platform::ProtectErrc;
using vt::platform::UserProtection;

namespace {

using vt::testing::TempDir;

using vt::base::text_bytes;

// Every protect and unprotect below passes this same entropy, and the rejection test changes only
// its last character, so a mismatch of one byte has to be enough to refuse a blob.
constexpr std::string_view kEntropy = "entropy of twenty-four b";

#ifndef _WIN32
// Uses lstat, not stat, so a key replaced by a symbolic link reports the link's own mode; the mask
// keeps the permission, setuid, setgid and sticky bits. If lstat fails, the expectation fails and
// the zeroed mode comes back.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A key that cannot be read gives "<missing>", which never equals a real key's contents, so a
// vanished key shows up as a changed one.
std::string file_text(const fs::path& p) { return vt::base::read_file(p).value_or("<missing>"); }
#endif

}  // namespace

TEST(UserProtection, RoundTripsWithAFreshBlobEachTime) {
  TempDir d;
  UserProtection p(d.path() / "state" / "vantrel");
  // The empty plaintext is covered too: an empty input must still give a blob that unprotects back
  // to an empty string.
  for (std::string_view plain : {std::string_view("{\"tailscale\":\"hunter2 \xE2\x9C\x93\"}"), std::string_view()}) {
    auto blob = p.protect(text_bytes(plain), text_bytes(kEntropy));
    ASSERT_TRUE(blob) << blob.error().message();
    if (!plain.empty()) {
      // The blob must not contain the plaintext's bytes, so protect does not store the secret in
      // the clear.
      EXPECT_EQ(std::string(blob->begin(), blob->end()).find("hunter2"), std::string::npos);
    }
    auto back = p.unprotect(*blob, text_bytes(kEntropy));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // Another protector of the same user reads the first one's blobs, and every
  // blob is sealed anew.
  auto a = *p.protect(text_bytes("same"), text_bytes(kEntropy));
  // A second protector over the same folder uses the key the first one left there.
  auto b = *UserProtection(d.path() / "state" / "vantrel").protect(text_bytes("same"), text_bytes(kEntropy));
  // Sealing the same text twice gives different blobs, so each blob carries fresh randomness.
  EXPECT_NE(a, b);
  EXPECT_TRUE(UserProtection(d.path() / "state" / "vantrel").unprotect(a, text_bytes(kEntropy)));
  EXPECT_TRUE(p.unprotect(b, text_bytes(kEntropy)));
}

#ifndef _WIN32
TEST(UserProtection, RoundTripsAndCreatesAPrivateKeyOnFirstUse) {
  TempDir d;
  UserProtection p(d.path() / "state" / "vantrel");
  // key_path is available before any key exists, and constructing the protector creates nothing on
  // disk.
  auto key_path = *p.key_path();
  EXPECT_FALSE(fs::exists(key_path));

  for (std::string_view plain : {std::string_view("{\"tailscale\":\"x\"}"), std::string_view()}) {
    auto blob = p.protect(text_bytes(plain), text_bytes(kEntropy));
    ASSERT_TRUE(blob) << blob.error().message();
    // The key-file form adds a fixed 32 bytes: the 17-byte JSON gives a 49-byte blob, and the
    // empty text gives 32.
    EXPECT_EQ(blob->size(), plain.size() + 32);
    auto back = p.unprotect(*blob, text_bytes(kEntropy));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // The first protect creates the folder as owner-only 0700 and the key as 0600, holding exactly
  // 32 bytes.
  EXPECT_EQ(mode_of(key_path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(key_path), 0600u);
  EXPECT_EQ(fs::file_size(key_path), 32u);
}
#endif

TEST(UserProtection, RejectsEveryBlobThatIsNotThisUsersUnderThisEntropy) {
  TempDir d;
  UserProtection p(d.path() / "mine");
  auto blob = *p.protect(text_bytes("secret text"), text_bytes(kEntropy));

  struct Case {
    std::string what;
    std::vector<uint8_t> blob;
    std::string_view entropy;
  };
  std::vector<Case> cases;
#ifndef _WIN32
  // (Wine's CryptUnprotectData does not return on a blob with a byte changed.)
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{20}, blob.size() - 1}) {
    auto flipped = blob;
    flipped[at] ^= 0x01;
    cases.push_back({"byte " + std::to_string(at) + " flipped", flipped, kEntropy});
  }
#endif
  // Cutting to 31 bytes leaves less than the 32-byte overhead of the key-file form, and cutting to
  // 0 passes an empty blob.
  for (std::size_t keep : {std::size_t{0}, std::size_t{4}, std::size_t{31}, blob.size() - 1}) {
    cases.push_back({"cut to " + std::to_string(keep), {blob.begin(), blob.begin() + static_cast<long>(keep)}, kEntropy});
  }
#ifndef _WIN32
  // (A DPAPI blob carries its own lengths: a byte after it goes unread.)
  auto longer = blob;
  longer.push_back(0);
  cases.push_back({"one byte appended", longer, kEntropy});
#endif
  cases.push_back({"another entropy", blob, "entropy of twenty-four c"});
  cases.push_back({"no entropy", blob, ""});
#ifndef _WIN32
  // (DPAPI's key is the logged-on user's: one user here.)
  auto others_blob = *UserProtection(d.path() / "other").protect(text_bytes("secret text"), text_bytes(kEntropy));
  cases.push_back({"another user's key", others_blob, kEntropy});
#endif

  // Every rejection, whatever its cause, must come back as the one NotProtectedForUser code.
  for (const auto& c : cases) {
    auto r = p.unprotect(c.blob, text_bytes(c.entropy));
    ASSERT_FALSE(r) << c.what;
    // The code also compares equal to std::errc::bad_message, which the next check relies on.
    EXPECT_EQ(r.error(), ProtectErrc::NotProtectedForUser) << c.what;
    // The stores read this condition as "content unusable".
    EXPECT_EQ(r.error(), std::errc::bad_message) << c.what;
  }
}

#ifndef _WIN32
// A missing key is treated as content that cannot be read, not as a key fault, and unprotect must
// not create the folder while finding that out.
TEST(UserProtection, WithoutAKeyUnprotectFailsAndCreatesNothing) {
  TempDir d;
  UserProtection p(d.path() / "nokey");
  auto blob = *UserProtection(d.path() / "elsewhere").protect(text_bytes("x"), text_bytes(kEntropy));
  EXPECT_EQ(p.unprotect(blob, text_bytes(kEntropy)).error(), std::errc::bad_message);
  EXPECT_FALSE(fs::exists(d.path() / "nokey"));
}

TEST(UserProtection, RefusesAKeyOthersCanReachAndNeverReplacesIt) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& folder, const fs::path& key)> spoil;
    ProtectErrc expected;
  };
  // Each case damages a key that already works; the protector must refuse it with a key error, not
  // create or overwrite one.
  std::vector<Case> cases = {
      {"folder open to the group", [](auto& folder, auto&) { fs::permissions(folder, fs::perms(0750)); },
       ProtectErrc::KeyNotPrivate},
      {"folder open to all", [](auto& folder, auto&) { fs::permissions(folder, fs::perms(0755)); },
       ProtectErrc::KeyNotPrivate},
      {"key readable by others", [](auto&, auto& key) { fs::permissions(key, fs::perms(0644)); },
       ProtectErrc::KeyNotPrivate},
      {"key writable by the group", [](auto&, auto& key) { fs::permissions(key, fs::perms(0620)); },
       ProtectErrc::KeyNotPrivate},
      {"key is a symbolic link",
       [](auto&, auto& key) {
         fs::rename(key, key.string() + ".real");
         fs::create_symlink(key.string() + ".real", key);
       },
       ProtectErrc::KeyNotPrivate},
      {"key cut short",
       [](auto&, auto& key) { ASSERT_TRUE(vt::base::write_file_atomic(key, std::string(31, 'k'), 0600)); },
       ProtectErrc::KeyUnreadable},
      {"key too long",
       [](auto&, auto& key) { ASSERT_TRUE(vt::base::write_file_atomic(key, std::string(33, 'k'), 0600)); },
       ProtectErrc::KeyUnreadable},
      {"key is a folder",
       [](auto&, auto& key) {
         fs::remove(key);
         fs::create_directory(key);
         fs::permissions(key, fs::perms(0700));
       },
       ProtectErrc::KeyNotPrivate},
  };
  // chown to another user needs root; for any other user the unreadable-key case stands in,
  // because root ignores permission bits.
  if (::geteuid() == 0) {
    cases.push_back({"key owned by another user",
                     [](auto&, auto& key) { ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0); },
                     ProtectErrc::KeyNotPrivate});
    cases.push_back({"folder owned by another user",
                     [](auto& folder, auto&) { ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0); },
                     ProtectErrc::KeyNotPrivate});
  } else {
    // Permission bits stop only users other than root.
    cases.push_back({"key not readable", [](auto&, auto& key) { fs::permissions(key, fs::perms(0200)); },
                     ProtectErrc::KeyUnreadable});
  }

  for (const auto& c : cases) {
    // A fresh folder per case, so one case's damaged key never reaches the next.
    TempDir d;
    UserProtection p(d.path() / "vantrel");
    auto blob = *p.protect(text_bytes("kept"), text_bytes(kEntropy));
    auto folder = d.path() / "vantrel";
    auto key = *p.key_path();
    c.spoil(folder, key);
    auto before = fs::is_regular_file(key) ? file_text(key) : std::string();

    // unprotect and protect must both refuse with the key error, never bad_message, so callers do
    // not take the key fault as damaged content.
    auto un = p.unprotect(blob, text_bytes(kEntropy));
    ASSERT_FALSE(un) << c.what;
    EXPECT_EQ(un.error(), c.expected) << c.what << ": " << un.error().message();
    EXPECT_NE(un.error(), std::errc::bad_message) << c.what;
    auto pr = p.protect(text_bytes("new"), text_bytes(kEntropy));
    ASSERT_FALSE(pr) << c.what;
    EXPECT_EQ(pr.error(), c.expected) << c.what;
    // When the damaged key is still a regular file, its contents must be byte-for-byte what they
    // were before both calls.
    if (fs::is_regular_file(key)) {
      EXPECT_EQ(file_text(key), before) << c.what << ": key replaced";
    }
  }
}

#endif

TEST(UserProtection, ThreadsCreatingTheKeyAtOnceAgreeOnOne) {
  TempDir d;
  auto folder = d.path() / "race";
  constexpr int kThreads = 8;
  std::vector<std::vector<uint8_t>> blobs(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { blobs[i] = UserProtection(folder).protect(text_bytes("x"), text_bytes(kEntropy)).value(); });
  }
  UserProtection p(folder);
  // One later protector opens every thread's blob, so all eight threads ended up sealing with the
  // same key.
  for (const auto& b : blobs) EXPECT_TRUE(p.unprotect(b, text_bytes(kEntropy)));
#ifndef _WIN32
  int entries = 0;
  // Only the key itself may remain in the folder after the race.
  for (auto& e : fs::directory_iterator(folder)) (void)e, ++entries;
  EXPECT_EQ(entries, 1) << "temporary key files left behind";
#endif
}
