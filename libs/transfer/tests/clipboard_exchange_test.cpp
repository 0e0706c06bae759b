#include "vt/transfer/clipboard_exchange.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace vt::transfer;
namespace proto = vt::proto;

namespace {
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(ClipboardSync, TextsAreCutIntoChunks) {
  struct Case {
    std::size_t length;
    std::size_t chunks;
    std::size_t last;
  };
  const Case cases[] = {{2500, 3, 500}, {300000, 263, 144}, {0, 1, 0}, {1000, 1, 1000}};
  for (const auto& c : cases) {
    auto cx = clipboard_sync_new(0x7FFFFFFF);
    auto out = push_local_clipboard(cx, std::string(c.length, 'x'), 1s);
    ASSERT_EQ(out.size(), c.chunks) << c.length;
    EXPECT_EQ(out.back().data.size(), c.last);
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].sequence, 0x80000000u);  // the random start plus one
      EXPECT_EQ(out[i].index, i);
      EXPECT_EQ(out[i].total, c.chunks);
    }
  }
}

TEST(ClipboardSync, ReceiverRebuildsInAnyOrderAndAcknowledgesOnce) {
  auto tx = clipboard_sync_new(10);
  auto rx = clipboard_sync_new(20);
  std::string text(2500, 'a');
  text.replace(1998, 4, "\xE2\x82\xAC!");  // a multi-byte character across a chunk boundary
  auto chunks = push_local_clipboard(tx, text, 1s);
  std::reverse(chunks.begin(), chunks.end());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto r = receive_clipboard_chunk(rx, chunks[i]);
    if (i + 1 < chunks.size()) {
      EXPECT_FALSE(r.ack);
      EXPECT_FALSE(r.text);
    } else {
      ASSERT_TRUE(r.ack);
      EXPECT_EQ(r.ack->sequence, 11u);
      EXPECT_EQ(r.text, text);
    }
  }
  // A repeat after completion is acknowledged again but yields no second text.
  auto again = receive_clipboard_chunk(rx, chunks[0]);
  EXPECT_TRUE(again.ack);
  EXPECT_FALSE(again.text);
  // The acknowledgement stops the repeats.
  EXPECT_EQ(resend_pending_clipboard(tx, 1s + 300ms).size(), 3u);
  ack_clipboard(tx, 11);
  EXPECT_TRUE(resend_pending_clipboard(tx, 1s + 600ms).empty());

  // An empty text arrives as an empty text; a text cut inside a character ends in U+FFFD.
  auto e = receive_clipboard_chunk(rx, proto::ClipboardChunk{50, 0, 1, {}});
  EXPECT_EQ(e.text, "");
  auto cut = receive_clipboard_chunk(rx, proto::ClipboardChunk{51, 0, 1, bytes("ab\xE2\x82")});
  EXPECT_EQ(cut.text, "ab\xEF\xBF\xBD");
}

TEST(ClipboardSync, MalformedAndConflictingChunksAreDropped) {
  auto rx = clipboard_sync_new(1);
  const proto::ClipboardChunk bad[] = {
      {5, 0, 0, bytes("x")},
      {5, 0, 264, bytes("x")},
      {5, 3, 3, bytes("x")},
      {5, 0, 1, std::vector<uint8_t>(1001, 'x')},
  };
  for (const auto& c : bad) {
    auto r = receive_clipboard_chunk(rx, c);
    EXPECT_FALSE(r.ack);
    EXPECT_FALSE(r.text);
  }
  EXPECT_TRUE(rx.pending.empty());

  // Chunks that disagree on the count never make a text with gaps.
  EXPECT_FALSE(receive_clipboard_chunk(rx, {6, 2, 3, bytes("c")}).text);
  EXPECT_FALSE(receive_clipboard_chunk(rx, {6, 0, 2, bytes("a")}).text);
  EXPECT_FALSE(receive_clipboard_chunk(rx, {6, 1, 2, bytes("b")}).text);  // a fresh start for 6
  EXPECT_FALSE(rx.pending.count(6) && rx.pending.at(6).chunks.size() == 2);
}

TEST(ClipboardSync, BoundedHistoryAndPendingTexts) {
  auto tx = clipboard_sync_new(100);
  for (int i = 0; i < 5; ++i) push_local_clipboard(tx, "t" + std::to_string(i), 1s + std::chrono::seconds(i));
  auto repeats = resend_pending_clipboard(tx, 5s);
  ASSERT_EQ(repeats.size(), 4u);  // only the last four
  EXPECT_EQ(repeats.front().sequence, 102u);
  // Texts older than 10 s stop being repeated; exactly 10 s stays.
  EXPECT_EQ(resend_pending_clipboard(tx, 12s).size(), 4u);
  EXPECT_EQ(resend_pending_clipboard(tx, 12s + 1ns).size(), 3u);

  auto rx = clipboard_sync_new(1);
  for (uint32_t seq = 1; seq <= 5; ++seq) receive_clipboard_chunk(rx, {seq, 0, 2, bytes("half")});
  EXPECT_EQ(rx.pending.size(), 4u);
  EXPECT_FALSE(rx.pending.count(1));  // the oldest partial text made room
  EXPECT_FALSE(receive_clipboard_chunk(rx, {1, 1, 2, bytes("x")}).text);
}
