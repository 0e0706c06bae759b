/*
 * Drives ClipboardSync through a fake backend over an in-memory clipboard, checking what
 * poll_local_clipboard offers to send from local copies and what apply_remote_clipboard writes
 * locally. The fake clipboard's counter moves on every copy, including the sync's own writes, so
 * the tests show that the sync tells new copies from its own echoes, from repeated content and
 * from counter moves that bring nothing new. Other tests cover read retries, size limits,
 * switching off, kept write errors and the content hash, which is checked against OpenSSL's
 * SipHash.
 */
#include "vt/platform/clipboard_sync.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

using namespace vt::platform;

namespace {

// A clipboard in memory: copying moves the counter, as on a real desktop.
struct FakeClipboard {
  // Stands for the system's clipboard change counter; the tests assume the sync reads content only
  // when this differs from the value it last saw.
  uint32_t sequence = 7;
  ClipboardContent content;
  // When set, write_content returns this message and changes neither the clipboard, its counter
  // nor writes.
  std::optional<std::string> fail_with;
  // Counts successful writes only, so the echo test can prove that nothing was written.
  int writes = 0;

  // Only this moves the counter; tests that assign content directly change what a read returns
  // without making a new copy.
  void copy(ClipboardContent c) {
    content = std::move(c);
    ++sequence;
  }
};

class FakeBackend final : public ClipboardBackend {
 public:
  explicit FakeBackend(FakeClipboard& c) : c_(c) {}
  std::optional<uint32_t> sequence_number() override { return c_.sequence; }
  ClipboardContent read_content() override { return c_.content; }
  // A successful write goes through copy, so the counter moves just as it does after a user's
  // copy; this is the case the no-echo tests need.
  std::optional<std::string> write_content(const ClipboardContent& content) override {
    if (c_.fail_with) return c_.fail_with;
    ++c_.writes;
    c_.copy(content);
    return std::nullopt;
  }

 private:
  // A reference: the fixture declares local before sync, so the clipboard is built before and
  // destroyed after the backend that points at it.
  FakeClipboard& c_;
};

ClipboardContent text(std::string t) { return ClipboardContent::text(std::move(t)); }
ClipboardContent image(std::size_t size) { return ClipboardContent::image(std::vector<uint8_t>(size, 0x89)); }

class ClipboardSyncTest : public ::testing::Test {
 protected:
  FakeClipboard local;
  ClipboardSync sync{std::make_unique<FakeBackend>(local), true};

  // Copies as a user would, then polls once, returning what the sync would send, if anything.
  std::optional<ClipboardContent> copy_and_poll(ClipboardContent c) {
    local.copy(std::move(c));
    return poll_local_clipboard(sync);
  }
};

}  // namespace

TEST_F(ClipboardSyncTest, WhatIsOnTheClipboardAtTheStartIsNotSentUntilSomethingNewIsCopied) {
  local.content = text("before");
  // Built after the content is in place, so that content and its counter are what the sync starts
  // from.
  ClipboardSync fresh(std::make_unique<FakeBackend>(local), true);
  EXPECT_FALSE(poll_local_clipboard(fresh));
  local.copy(text("after"));
  EXPECT_EQ(poll_local_clipboard(fresh), text("after"));
  EXPECT_FALSE(poll_local_clipboard(fresh));  // counter unchanged: not read again
}

// A copy whose owner didn't answer in time (a busy program) is read again at
// the next polls, a few times; then the sync waits for the next copy.
TEST_F(ClipboardSyncTest, ACopyWhoseOwnerDidNotAnswerInTimeIsReadAgain) {
  local.copy(ClipboardContent::unanswered());
  EXPECT_FALSE(poll_local_clipboard(sync));
  // Changes the content without moving the counter, as when the owner of the same copy finally
  // answers.
  local.content = text("slow owner");  // the same copy: the owner answers now
  EXPECT_EQ(poll_local_clipboard(sync), text("slow owner"));
  EXPECT_FALSE(poll_local_clipboard(sync));

  local.copy(ClipboardContent::unanswered());
  // One poll for the copy itself plus kClipboardUnansweredRetries re-reads, all unanswered; after
  // that, content that arrives later for the same copy is no longer read.
  for (int i = 0; i <= kClipboardUnansweredRetries; ++i) EXPECT_FALSE(poll_local_clipboard(sync)) << i;
  local.content = text("too late");
  EXPECT_FALSE(poll_local_clipboard(sync)) << "read again past the retries";
  local.copy(text("next copy"));
  EXPECT_EQ(poll_local_clipboard(sync), text("next copy"));
}

TEST_F(ClipboardSyncTest, CopyingTheSameTextTwiceSendsItOnce) {
  EXPECT_EQ(copy_and_poll(text("a")), text("a"));
  // The counter moved but the content did not change, so nothing is sent; a different kind of
  // content after it is sent.
  EXPECT_FALSE(copy_and_poll(text("a")));
  EXPECT_EQ(copy_and_poll(image(10)), image(10));
}

TEST_F(ClipboardSyncTest, NoEchoInEitherDirection) {
  // Received and written here: not sent back, although the counter moved.
  EXPECT_TRUE(apply_remote_clipboard(sync, text("from remote")));
  EXPECT_EQ(local.content, text("from remote"));
  EXPECT_FALSE(poll_local_clipboard(sync));
  // The counter moves with the content unchanged, so there is still nothing to send.
  local.sequence += 5;  // a counter that moves again without new content
  EXPECT_FALSE(poll_local_clipboard(sync));

  // Sent from here and received back: not written again.
  EXPECT_EQ(copy_and_poll(text("mine")), text("mine"));
  const int writes = local.writes;
  // Content that was just sent from here comes back; it is refused and the write count stays the
  // same.
  EXPECT_FALSE(apply_remote_clipboard(sync, text("mine")));
  EXPECT_EQ(local.writes, writes);
  EXPECT_FALSE(poll_local_clipboard(sync));
}

// Only the last value seen in either direction is suppressed, so a value that comes back after
// something else has come between moves again.
TEST_F(ClipboardSyncTest, TheSameValueGoingAToBToAReachesTheOtherSideEachTime) {
  // Local A, remote B, local A again: the second A is sent.
  EXPECT_EQ(copy_and_poll(text("A")), text("A"));
  EXPECT_TRUE(apply_remote_clipboard(sync, text("B")));
  EXPECT_EQ(copy_and_poll(text("A")), text("A"));

  // Remote A, local B, remote A again: the second A is written.
  EXPECT_TRUE(apply_remote_clipboard(sync, text("C")));
  EXPECT_EQ(copy_and_poll(text("D")), text("D"));
  EXPECT_TRUE(apply_remote_clipboard(sync, text("C")));
  EXPECT_EQ(local.content, text("C"));

  // The remote side sends what it just got back after a change here.
  EXPECT_EQ(copy_and_poll(text("E")), text("E"));
  EXPECT_FALSE(apply_remote_clipboard(sync, text("E")));
}

// Text moves up to 8,388,608 bytes and not one byte more; a picture of 50,000,000 bytes moves and
// one of 60,000,000 does not. Empty text, an empty picture and nothing move in neither direction.
TEST_F(ClipboardSyncTest, SizeLimitsHoldBothWays) {
  struct Case {
    const char* name;
    ClipboardContent content;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"empty text", text(""), false},
      {"8 MiB of text", text(std::string(8'388'608, 'x')), true},
      {"one byte more", text(std::string(8'388'609, 'y')), false},
      {"9,000,000 bytes of text", text(std::string(9'000'000, 'z')), false},
      {"empty picture", image(0), false},
      {"50,000,000-byte PNG", image(50'000'000), true},
      {"60,000,000-byte PNG", image(60'000'000), false},
      {"nothing", ClipboardContent::nothing(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sync for each case, so the last value of an earlier case cannot suppress this one;
    // the copy comes after it is built, so it counts as new.
    ClipboardSync sending(std::make_unique<FakeBackend>(local), true);
    local.copy(c.content);
    EXPECT_EQ(poll_local_clipboard(sending).has_value(), c.moves);
    ClipboardSync receiving(std::make_unique<FakeBackend>(local), true);
    EXPECT_EQ(apply_remote_clipboard(receiving, c.content), c.moves);
  }
}

TEST_F(ClipboardSyncTest, SyncOffStopsBothDirectionsAndOnAgainSendsOnlyLaterCopies) {
  // Switched off: the local copy is not sent and the remote text is not written, so local still
  // holds "x".
  sync.set_enabled(false);
  EXPECT_FALSE(copy_and_poll(text("x")));
  EXPECT_FALSE(apply_remote_clipboard(sync, text("remote")));
  EXPECT_EQ(local.content, text("x"));
  local.copy(text("while off"));
  sync.set_enabled(true);
  // A copy made while off is not sent once the sync is on again; only copies made after that are
  // sent.
  EXPECT_FALSE(poll_local_clipboard(sync));
  EXPECT_EQ(copy_and_poll(text("later")), text("later"));
}

TEST_F(ClipboardSyncTest, WriteErrorsAreKeptAndTheNewestShownOnce) {
  local.fail_with = "the clipboard is busy";
  EXPECT_FALSE(apply_remote_clipboard(sync, text("one")));
  local.fail_with = "SetClipboardData 13";
  EXPECT_FALSE(apply_remote_clipboard(sync, text("two")));
  // Each failed write keeps its message; take_write_error gives the newest once, and a second call
  // gives nothing.
  EXPECT_EQ(sync.write_errors.size(), 2u);
  EXPECT_EQ(sync.take_write_error(), "SetClipboardData 13");
  EXPECT_FALSE(sync.take_write_error());
  // A failed write is not an echo to suppress: the same text is sent when copied here.
  local.fail_with.reset();
  EXPECT_EQ(copy_and_poll(text("two")), text("two"));
}

// Hashes tagged content with OpenSSL's SipHash using 1 compression round, 3 finalisation rounds
// and an 8-byte result.
TEST(ClipboardContentHash, IsSipHash13WithZeroKeysOverTheTaggedContent) {
  auto reference = [](const std::vector<uint8_t>& input) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned char key[16] = {};
    unsigned int c_rounds = 1, d_rounds = 3;
    size_t size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                           OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    EVP_MAC_update(ctx, input.data(), input.size());
    unsigned char out[8];
    size_t length = 0;
    EVP_MAC_final(ctx, out, &length, sizeof out);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    uint64_t v = 0;
    // The 8 output bytes are read as a little-endian 64-bit number.
    for (int i = 7; i >= 0; --i) v = v << 8 | out[i];
    return v;
  };
  // These sizes make tagged text of 2, 8, 9, 10, 17 and 102 bytes, so the input lands on, just
  // short of and past SipHash's 8-byte blocks.
  for (std::size_t n : {0u, 6u, 7u, 8u, 15u, 100u}) {
    std::string t(n, 'q');
    // Text is tagged with 0x00 before it and 0xFF after it.
    std::vector<uint8_t> tagged{0x00};
    tagged.insert(tagged.end(), t.begin(), t.end());
    tagged.push_back(0xFF);
    EXPECT_EQ(clipboard_content_hash(text(t)), reference(tagged)) << n;
    std::vector<uint8_t> png(n, 0x42);
    // Pictures are tagged with 0x01 and their length as 8 little-endian bytes; writing n into the
    // first byte alone holds only because every n here is below 256.
    std::vector<uint8_t> tagged_png{0x01, static_cast<uint8_t>(n), 0, 0, 0, 0, 0, 0, 0};
    tagged_png.insert(tagged_png.end(), png.begin(), png.end());
    EXPECT_EQ(clipboard_content_hash(ClipboardContent::image(png)), reference(tagged_png)) << n;
  }
  // The tags keep text and a picture with the same bytes from hashing alike.
  EXPECT_NE(clipboard_content_hash(text("a")), clipboard_content_hash(ClipboardContent::image({'a'})));
}
