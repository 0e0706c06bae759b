/*
 * Tests the desktop store: the line text format it keeps (header, identity, trusted peers, one
 * address with its host key) and the store object. That object loads the protected file, creates
 * an identity on first use and saves each change. DesktopDir gives each test its own data and key
 * folders, plain_text and write_plain read and write the protected file directly, and
 * SwitchProtector lets a test make saving fail or throw. The tests also cover concurrent identity
 * creation, unusable files that are set aside, failed saves, and a store broken by an exception
 * while its lock was held.
 */
#include "vt/store/desktop_store.h"

#include <gtest/gtest.h>

#include "vt/testing/temp_dir.h"
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "vt/base/files.h"
#include "vt/base/random.h"
#include "vt/base/text.h"

namespace fs = std::filesystem;
using namespace vt::store;
using vt::crypto::KeyPair;

namespace {

// data holds the store file and keys holds the protector's key material, both under one temporary
// folder.
struct DesktopDir : vt::testing::TempDir {
  DesktopDir() : vt::testing::TempDir("vt-desktop") {}
  fs::path data() const { return path() / "data"; }
  fs::path keys() const { return path() / "keys"; }
  fs::path store_file() const { return data() / "store.dpapi"; }
  std::unique_ptr<Protector> protector() const { return std::make_unique<DpapiProtector>(keys()); }
};

using vt::base::text_bytes;

Key32 key_of(uint8_t fill) {
  Key32 k{};
  k.fill(fill);
  return k;
}
std::string hex_of(uint8_t fill) { return hex_lower(key_of(fill)); }

// The plain text of a store file, as the store's own protector reads it.
std::string plain_text(const DesktopDir& d) {
  // Returns marker strings instead of failing, so an assertion on the text shows which step went
  // wrong.
  auto blob = vt::base::read_file(d.store_file());
  if (!blob) return "<missing>";
  auto plain = DpapiProtector(d.keys()).unprotect(text_bytes(*blob));
  if (!plain) return "<not unprotected>";
  return {plain->begin(), plain->end()};
}

// Writes a protected file for the store to read on open, without going through the store's own
// writer.
void write_plain(const DesktopDir& d, std::string_view text) {
  fs::create_directories(d.data());
  auto blob = DpapiProtector(d.keys()).protect(text_bytes(text));
  ASSERT_TRUE(blob);
  ASSERT_TRUE(vt::base::write_file_atomic(d.store_file(), std::span<const uint8_t>(*blob)));
}

// A failed open is reported as a test failure but returns a null pointer rather than aborting the
// test.
std::shared_ptr<DesktopStore> open(const DesktopDir& d, KeyPairGenerator generator = {}) {
  auto store = load_desktop_store(d.data(), d.protector(), std::move(generator));
  EXPECT_TRUE(store) << store.error().message();
  return store ? *store : nullptr;
}

// A protector whose behaviour a test switches: plain pass-through, an error, or an exception.
struct SwitchProtector final : Protector {
  enum Mode { Pass, Fail, Throw };
  // The mode is shared, so the test keeps a handle to it after moving the protector into the
  // store.
  std::shared_ptr<std::atomic<Mode>> mode = std::make_shared<std::atomic<Mode>>(Pass);
  DevProtector inner;
  ProtectResult protect(std::span<const uint8_t> plain) const override {
    if (*mode == Fail) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    if (*mode == Throw) throw std::runtime_error("failure while holding the lock");
    return inner.protect(plain);
  }
  ProtectResult unprotect(std::span<const uint8_t> data) const override { return inner.unprotect(data); }
  std::string_view name() const override { return "dev"; }
};

}  // namespace

TEST(DesktopStoreText, HexAndKeyHelpers) {
  const uint8_t b[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(hex_lower(b), "00ab0f");
  EXPECT_EQ(hex_lower(std::span<const uint8_t>()), "");

  // Mixed-case hex is accepted. A key must be exactly 64 hex digits, so short, long, non-hex,
  // space-led, stray-byte and empty texts all fail.
  std::string good = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
  auto k = parse_key_hex(good);
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[1], 0x11);
  EXPECT_EQ((*k)[15], 0xFF);
  EXPECT_EQ((*k)[16], 0xFF);
  for (std::string bad : {good.substr(1), good + "0", std::string(64, 'g'), " " + good.substr(1),
                          good.substr(0, 62) + "zz", good.substr(0, 63) + "\xc3", std::string()})
    EXPECT_FALSE(parse_key_hex(bad)) << bad;

  struct Case {
    std::string_view in, out;
  };
  // Runs of whitespace and control characters, including C1 controls and Unicode spaces, become
  // one space, and the ends are trimmed. Invalid UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"  Office\nPC  ", "Office PC"},
      {"Office\tPC", "Office PC"},
      {"\t Mac \r", "Mac"},
      {"a\x7f" "b", "a b"},
      {"a\xc2\x85" "b", "a b"},            // U+0085 (a C1 control)
      {"\xe3\x80\x80Mac\xc2\xa0", "Mac"},  // ideographic space, no-break space
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_store_text(c.in), c.out) << c.in;
}

TEST(DesktopStoreText, ReadsTheLineFormat) {
  const std::string h = "vantrel-desktop-store 1";
  const std::string id = "identity " + hex_of(1);
  struct Case {
    std::string text;
    std::optional<DesktopContents> expected;  // none: unreadable
  };
  // Line keys are case-sensitive and must start the line. Unknown and blank lines are skipped, a
  // later identity replaces an earlier one, repeated trusted keys are kept, a bare address gives
  // an empty address, and upper-case hex reads. Any bad key, non-UTF-8 text, or a header that is
  // not exactly the first line ended by LF or CRLF makes the file unreadable.
  const Case cases[] = {
      {h, DesktopContents{}},
      {h + "\n", DesktopContents{}},
      {h + "\r\n", DesktopContents{}},
      {h + "\r\n" + id + "\r\naddress mac.local\r\n", DesktopContents{key_of(1), {}, "mac.local", {}}},
      {h + "\ntrusted " + hex_of(2) + " Office  PC\n", DesktopContents{{}, {{key_of(2), "Office  PC"}}, {}, {}}},
      {h + "\ntrusted " + hex_of(2) + "\ntrusted " + hex_of(2) + " \n",
       DesktopContents{{}, {{key_of(2), ""}, {key_of(2), ""}}, {}, {}}},
      {h + "\nIdentity " + hex_of(1) + "\ncomment anything\n\n identity " + hex_of(1) + "\n", DesktopContents{}},
      {h + "\n" + id + "\nidentity " + hex_of(3) + "\naddress a\naddress\nhost-key " + hex_of(4) + "\n",
       DesktopContents{key_of(3), {}, "", key_of(4)}},
      {h + "\nidentity " + std::string(64, 'A'), DesktopContents{key_of(0xAA), {}, {}, {}}},
      {"", std::nullopt},
      {"\n" + h, std::nullopt},
      {h + " \n", std::nullopt},
      {h + "\r", std::nullopt},
      {"vantrel-desktop-store 2\n", std::nullopt},
      {h + "\nidentity " + hex_of(1).substr(1) + "\n", std::nullopt},
      {h + "\nidentity zz" + hex_of(1).substr(2) + "\n", std::nullopt},
      {h + "\nidentity\n", std::nullopt},
      {h + "\ntrusted " + hex_of(2).substr(2) + " name\n", std::nullopt},
      {h + "\nhost-key nope\n", std::nullopt},
      {h + "\naddress \xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_desktop_store_text(c.text);
    EXPECT_EQ(r.has_value(), c.expected.has_value()) << c.text;
    if (r && c.expected) {
      EXPECT_EQ(*r, *c.expected) << c.text;
    }
  }
}

TEST(DesktopStoreText, WritesLinesInOrderWithSanitisedTexts) {
  // The output order is fixed: identity, trusted peers in list order, address, then host-key.
  // Every text is sanitised, so the newline inside the address becomes a space.
  DesktopContents c{key_of(1), {{key_of(2), "  Office\tPC "}, {key_of(3), ""}, {key_of(4), "bad\xff"}},
                    "mac\n.local", key_of(5)};
  EXPECT_EQ(desktop_store_text(c), "vantrel-desktop-store 1\nidentity " + hex_of(1) + "\ntrusted " + hex_of(2) +
                                       " Office PC\ntrusted " + hex_of(3) + " \ntrusted " + hex_of(4) +
                                       " bad\xef\xbf\xbd\naddress mac .local\nhost-key " + hex_of(5) + "\n");
  EXPECT_EQ(desktop_store_text({}), "vantrel-desktop-store 1\n");
  // Whatever a host calls itself, the file stays readable.
  EXPECT_TRUE(parse_desktop_store_text(desktop_store_text(c)));
}

TEST(DesktopStore, IdentityIsCreatedOnceSavedAndKept) {
  DesktopDir d;
  auto store = open(d);
  ASSERT_TRUE(store);
  // Only the first identity request writes the file.
  EXPECT_TRUE(fs::is_empty(d.data())) << "opening writes nothing";
  EXPECT_EQ(store->path(), d.store_file());

  auto first = store_identity(*store);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(plain_text(d), "vantrel-desktop-store 1\nidentity " + hex_lower(first->secret) + "\n");
  EXPECT_EQ(vt::crypto::public_key_for(first->secret), first->public_key);
  EXPECT_EQ(store_identity(*store), first);
  // The store also answers through the IdentitySource interface, with the same pair.
  vt::crypto::IdentitySource& source = *store;
  EXPECT_EQ(source.identity(), first);

  auto reopened = open(d);
  EXPECT_EQ(store_identity(*reopened), first);
}

TEST(DesktopStore, PublicKeyIsRebuiltAsX25519OfTheClampedSecret) {
  // RFC 7748 section 6.1: Alice's private and public key.
  auto secret = *parse_key_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  DesktopDir d;
  // A stored secret is kept byte for byte, and the public key is computed from it.
  write_plain(d, "vantrel-desktop-store 1\nidentity 7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb\n");
  auto pair = store_identity(*open(d));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->secret, secret) << "kept exactly as stored";
  EXPECT_EQ(hex_lower(pair->public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(DesktopStore, TwoCallersWithoutIdentityGetTheSameKeyPair) {
  DesktopDir d;
  // Both callers make a key pair before either records one. (A mutex and a
  // condition, not std::barrier: the MinGW GCC 12 library's atomic waits,
  // which std::barrier is made of, can miss a wake-up and hang for good.)
  std::mutex m;
  std::condition_variable both_generated;
  int made = 0;
  // Each call blocks until both threads have generated a pair, so both store_identity calls hold a
  // fresh pair before either records one; the store must still hand both the same pair.
  auto generator = [&]() -> std::expected<KeyPair, vt::crypto::RandomError> {
    auto pair = vt::crypto::generate_keypair();
    std::unique_lock lock(m);
    if (++made == 2) both_generated.notify_all();
    both_generated.wait(lock, [&] { return made >= 2; });
    return pair;
  };
  auto store = open(d, generator);
  std::expected<KeyPair, std::string> a, b;
  {
    // The jthreads join when the block ends, before a and b are checked.
    std::jthread t1([&] { a = store_identity(*store); });
    std::jthread t2([&] { b = store_identity(*store); });
  }
  EXPECT_EQ(made, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(store_identity(*store), a);
  EXPECT_EQ(store_identity(*open(d)), a) << "the pair every caller got is the one on disk";
}

TEST(DesktopStore, TrustForgetAndListing) {
  DesktopDir d;
  auto store = open(d);
  vt::crypto::TrustStore& trust = *store;
  EXPECT_FALSE(trust.is_trusted(key_of(1)));
  ASSERT_TRUE(trust.trust(key_of(1), "Studio Mac"));
  ASSERT_TRUE(store_trust_peer(*store, key_of(2), "  Office\tPC"));
  // Trusting a known key again renames it and moves it to the end of the list.
  ASSERT_TRUE(store_trust_peer(*store, key_of(1), "Renamed Mac"));  // moves to the end
  EXPECT_TRUE(store_is_trusted(*store, key_of(1)));
  // The list keeps the name as given, while the file holds the sanitised form, which is what a
  // reopened store lists.
  EXPECT_EQ(store_list_trusted(*store),
            (std::vector<TrustedPeer>{{key_of(2), "  Office\tPC"}, {key_of(1), "Renamed Mac"}}));
  EXPECT_EQ(plain_text(d), "vantrel-desktop-store 1\ntrusted " + hex_of(2) + " Office PC\ntrusted " + hex_of(1) +
                               " Renamed Mac\n");

  ASSERT_TRUE(store_set_host_key(*store, "mac.local", key_of(1)));
  ASSERT_TRUE(store_forget_peer(*store, key_of(1)));
  EXPECT_FALSE(store_is_trusted(*store, key_of(1)));
  EXPECT_EQ(store_host_key_for(*store, "mac.local"), std::nullopt) << "forgetting clears the host key";
  ASSERT_TRUE(store_forget_peer(*store, key_of(9)));  // nothing to remove: still saved
  EXPECT_EQ(plain_text(d), "vantrel-desktop-store 1\ntrusted " + hex_of(2) + " Office PC\naddress mac.local\n");

  auto reopened = open(d);
  EXPECT_EQ(store_list_trusted(*reopened), (std::vector<TrustedPeer>{{key_of(2), "Office PC"}}));
}

TEST(DesktopStore, RepeatedKeysFromAFileLastUntilTheNextChangeOfThatKey) {
  DesktopDir d;
  write_plain(d, "vantrel-desktop-store 1\ntrusted " + hex_of(1) + " A\ntrusted " + hex_of(2) + " B\ntrusted " +
                     hex_of(1) + " C\n");
  auto store = open(d);
  // All three lines from the file are listed, with key 1 appearing twice.
  EXPECT_EQ(store_list_trusted(*store).size(), 3u);
  // Trusting key 1 replaces both of its entries with a single one at the end.
  ASSERT_TRUE(store_trust_peer(*store, key_of(1), "D"));
  EXPECT_EQ(store_list_trusted(*store), (std::vector<TrustedPeer>{{key_of(2), "B"}, {key_of(1), "D"}}));
}

TEST(DesktopStore, RemembersOneAddressWithItsHostKey) {
  DesktopDir d;
  auto store = open(d);
  EXPECT_EQ(store_host_key_for(*store, "mac.local"), std::nullopt);
  // Setting an address without a key records the address alone.
  ASSERT_TRUE(store_set_host_key(*store, "mac.local", std::nullopt));
  EXPECT_EQ(store_host_key_for(*store, "mac.local"), std::nullopt) << "address known, no key";
  ASSERT_TRUE(store_set_host_key(*store, "mac.local", key_of(7)));
  EXPECT_EQ(store_host_key_for(*store, "mac.local"), key_of(7));
  EXPECT_EQ(store_host_key_for(*store, "Mac.local"), std::nullopt) << "compared byte for byte";
  ASSERT_TRUE(store_set_host_key(*store, "mac.local", std::nullopt));
  EXPECT_EQ(store_host_key_for(*store, "mac.local"), key_of(7)) << "same address, no key: kept";
  ASSERT_TRUE(store_set_host_key(*store, "10.0.0.5", std::nullopt));
  EXPECT_EQ(store_host_key_for(*store, "10.0.0.5"), std::nullopt) << "new address, no key: cleared";
  ASSERT_TRUE(store_set_host_key(*store, "mac.local", key_of(7)));
  ASSERT_TRUE(store_set_host_key(*store, "other", key_of(8)));
  EXPECT_EQ(store_host_key_for(*store, "other"), key_of(8));
  // Only one address is remembered, so setting "other" replaced mac.local and its key.
  EXPECT_EQ(store_host_key_for(*store, "mac.local"), std::nullopt);
  EXPECT_EQ(store_host_key_for(*open(d), "other"), key_of(8));
}

TEST(DesktopStore, UnusableFileIsSetAsideAndTheStoreStartsEmpty) {
  DesktopDir d;
  const std::string text = "vantrel-desktop-store 1\nidentity " + hex_of(1) + "\n";
  auto good = *DpapiProtector(d.keys()).protect(text_bytes(text));
  auto flipped = good;
  // Flipping a high bit near the end makes the blob fail to unprotect.
  flipped[good.size() - 3] ^= 0x80;
  struct Case {
    std::string what;
    std::vector<uint8_t> file;
  };
  const Case cases[] = {
      {"a flipped byte", flipped},
#ifndef _WIN32  // our stand-in's users are key folders
      {"another user's key", *DpapiProtector(d.path() / "other").protect(text_bytes(text))},
#endif
      {"a truncated blob", {good.begin(), good.begin() + 20}},
      {"a bad key line", *DpapiProtector(d.keys()).protect(text_bytes("vantrel-desktop-store 1\nidentity 00\n"))},
      {"not UTF-8", *DpapiProtector(d.keys()).protect(text_bytes("vantrel-desktop-store 1\n\xff\n"))},
      {"an empty text", *DpapiProtector(d.keys()).protect(text_bytes(""))},
  };
  for (const auto& c : cases) {
    fs::remove_all(d.data());
    fs::create_directories(d.data());
    ASSERT_TRUE(vt::base::write_file_atomic(d.store_file(), std::span<const uint8_t>(c.file)));
    // An earlier set-aside file already holds store.unreadable, so the new one must take the next
    // free name.
    ASSERT_TRUE(vt::base::write_file_atomic(d.data() / "store.unreadable", std::string_view("earlier")));

    auto store = open(d);
    ASSERT_TRUE(store) << c.what;
    EXPECT_TRUE(store_list_trusted(*store).empty()) << c.what;
    EXPECT_FALSE(fs::exists(d.store_file())) << c.what;
    EXPECT_EQ(*vt::base::read_file(d.data() / "store.unreadable"), "earlier") << c.what;
    // store 2.unreadable must hold exactly the bytes that were set aside.
    auto aside = vt::base::read_file(d.data() / "store 2.unreadable");
    ASSERT_TRUE(aside) << c.what;
    EXPECT_EQ(*aside, std::string(c.file.begin(), c.file.end())) << c.what;

    auto id = store_identity(*store);  // a fresh identity, written to a fresh file
    ASSERT_TRUE(id) << c.what;
    EXPECT_NE(id->secret, key_of(1)) << c.what;
    EXPECT_EQ(store_identity(*open(d)), id) << c.what;
  }
}

#ifndef _WIN32  // device links are where the system has them
TEST(DesktopStore, SpecialFilesAreSetAside) {
  DesktopDir d;
  fs::create_directories(d.data());
  fs::create_symlink("/dev/zero", d.store_file());  // endless: never read
  auto store = open(d);
  ASSERT_TRUE(store);
  // The link itself is moved aside, not its target.
  EXPECT_TRUE(fs::is_symlink(d.data() / "store.unreadable"));
  ASSERT_TRUE(store_identity(*store));
  EXPECT_TRUE(fs::is_regular_file(d.store_file()));
}
#endif

TEST(DesktopStore, ErrorsThatSayNothingAboutTheFileLeaveItAlone) {
  DesktopDir d;
  auto id = store_identity(*open(d));
  ASSERT_TRUE(id);
  auto before = *vt::base::read_file(d.store_file());

#ifndef _WIN32  // the key file of our DPAPI stand-in; Windows keeps the user's key itself
  // A key folder that others can enter makes opening fail with KeyNotPrivate, and such an error
  // leaves the store file in place with nothing set aside.
  fs::permissions(d.keys(), fs::perms(0711));
  auto refused = load_desktop_store(d.data(), d.protector());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), vt::platform::ProtectErrc::KeyNotPrivate);
  EXPECT_EQ(*vt::base::read_file(d.store_file()), before);
  EXPECT_FALSE(fs::exists(d.data() / "store.unreadable"));
  fs::permissions(d.keys(), fs::perms(0700));
#endif
  EXPECT_EQ(store_identity(*open(d)), id) << "once the key is private again, the identity is back";

  ASSERT_TRUE(vt::base::write_file_atomic(d.path() / "plain-file", std::string_view("x")));
  // A data folder under a regular file, or a store path that is itself a folder, makes opening
  // fail.
  EXPECT_FALSE(load_desktop_store(d.path() / "plain-file" / "data", d.protector()));
  fs::create_directories(d.path() / "odd" / "store.dpapi");
  EXPECT_FALSE(load_desktop_store(d.path() / "odd", d.protector()));
}

TEST(DesktopStore, FailedSaveReportsTheErrorAndKeepsTheChange) {
  DesktopDir d;
  auto protector = std::make_unique<SwitchProtector>();
  auto mode = protector->mode;
  auto store = *load_desktop_store(d.data(), std::move(protector));
  *mode = SwitchProtector::Fail;
  auto id = store_identity(*store);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), std::make_error_code(std::errc::no_space_on_device).message());
  // The retry succeeds although saving still fails, returning the identity the failed call left in
  // memory.
  auto again = store_identity(*store);
  ASSERT_TRUE(again) << "the new identity stays in memory";
  EXPECT_EQ(store_identity(*store), again);
  // The failed trust still takes effect in memory.
  EXPECT_FALSE(store_trust_peer(*store, key_of(1), "Mac"));
  EXPECT_TRUE(store_is_trusted(*store, key_of(1)));
  EXPECT_FALSE(fs::exists(d.data() / "store.dev"));
  *mode = SwitchProtector::Pass;
  // Once saving works, any save writes the whole in-memory state, including the identity and trust
  // that were not saved before.
  ASSERT_TRUE(store_forget_peer(*store, key_of(9)));  // the next save writes everything
  auto reopened = *load_desktop_store(d.data(), std::make_unique<DevProtector>());
  EXPECT_EQ(store_identity(*reopened), again);
  EXPECT_TRUE(store_is_trusted(*reopened, key_of(1)));
}

TEST(DesktopStore, RandomSourceFailureIsReported) {
  DesktopDir d;
  // The generator always fails; the reported text is the error type's name, and no file is
  // written.
  auto store = open(d, [] { return std::expected<KeyPair, vt::crypto::RandomError>(std::unexpect); });
  EXPECT_EQ(store_identity(*store), std::unexpected(std::string("RandomError")));
  EXPECT_FALSE(fs::exists(d.store_file()));
}

TEST(DesktopStore, FailureWhileHoldingTheLockBreaksTheStore) {
  DesktopDir d;
  auto protector = std::make_unique<SwitchProtector>();
  auto mode = protector->mode;
  auto store = *load_desktop_store(d.data(), std::move(protector));
  ASSERT_TRUE(store_identity(*store));
  ASSERT_TRUE(store_trust_peer(*store, key_of(1), "Mac"));
  ASSERT_TRUE(store_set_host_key(*store, "mac.local", key_of(1)));
  EXPECT_FALSE(store->is_broken());

  *mode = SwitchProtector::Throw;
  // An exception from a save reaches the caller and leaves the store broken.
  EXPECT_THROW((void)store_trust_peer(*store, key_of(2), "Other"), std::runtime_error);
  EXPECT_TRUE(store->is_broken());
  *mode = SwitchProtector::Pass;

  // A broken store answers reads as empty and refuses every change with a store lock error, while
  // store_identity reports lock.
  EXPECT_FALSE(store_is_trusted(*store, key_of(1)));
  EXPECT_TRUE(store_list_trusted(*store).empty());
  EXPECT_EQ(store_host_key_for(*store, "mac.local"), std::nullopt);
  for (auto r : {store_trust_peer(*store, key_of(3), "x"), store_forget_peer(*store, key_of(1)),
                 store_set_host_key(*store, "a", key_of(3))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store lock");
  }
  EXPECT_EQ(static_cast<vt::crypto::TrustStore&>(*store).trust(key_of(3), "x"),
            std::unexpected(std::string("store lock")));
  EXPECT_EQ(store_identity(*store), std::unexpected(std::string("lock")));
  // Nothing was written after the failure.
  auto reopened = *load_desktop_store(d.data(), std::make_unique<DevProtector>());
  // The file still holds the state saved before the throw.
  EXPECT_EQ(store_list_trusted(*reopened), (std::vector<TrustedPeer>{{key_of(1), "Mac"}}));
}

TEST(DesktopStore, LockBrokenWhileTheIdentityIsMadeGivesStoreLock) {
  DesktopDir d;
  auto protector = std::make_unique<SwitchProtector>();
  auto mode = protector->mode;
  std::shared_ptr<DesktopStore> store;
  // Another thread's operation fails while this caller generates its key pair.
  auto generator = [&]() -> std::expected<KeyPair, vt::crypto::RandomError> {
    *mode = SwitchProtector::Throw;
    // This runs while store_identity is making the identity: another thread breaks the store
    // through a trust call whose save throws, and only then is a pair returned.
    std::jthread other([&] {
      try {
        (void)store_trust_peer(*store, key_of(2), "x");
      } catch (const std::runtime_error&) {
      }
    });
    other.join();
    return vt::crypto::generate_keypair();
  };
  // store is assigned before store_identity runs, so the generator's thread sees the store.
  store = *load_desktop_store(d.data(), std::move(protector), generator);
  // Because the store broke while the pair was being generated, store_identity gives store lock
  // rather than lock.
  EXPECT_EQ(store_identity(*store), std::unexpected(std::string("store lock")));
  EXPECT_TRUE(store->is_broken());
}
