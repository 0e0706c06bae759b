// Cursor images joined from their chunks, and the pace of cursor requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "vt/client/cursor_assembler.h"

using namespace std::chrono_literals;
using vt::client::CursorAssembler;
using vt::client::CursorImage;

namespace {

std::vector<uint8_t> blob(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::optional<CursorImage> put(CursorAssembler& a, uint32_t id, uint8_t index, uint8_t count,
                               std::vector<uint8_t> bytes = {1, 2, 3}, uint16_t hx = 0, uint16_t hy = 0) {
  return a.insert_chunk(id, hx, hy, index, count, bytes);
}

}  // namespace

TEST(CursorAssembler, JoinsShuffledDuplicatedChunksInIndexOrder) {
  // A 40-chunk image sent out of order with repeats joins bit-exactly, once.
  const auto image = blob(39'500, 7);
  std::vector<std::vector<uint8_t>> chunks;
  for (std::size_t off = 0; off < image.size(); off += 1000) {
    chunks.emplace_back(image.begin() + off, image.begin() + std::min(off + 1000, image.size()));
  }
  std::vector<uint8_t> order(chunks.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 rng(3);
  std::shuffle(order.begin(), order.end(), rng);
  order.insert(order.begin() + 10, order.begin(), order.begin() + 5);  // repeats before completion

  CursorAssembler a;
  const auto count = static_cast<uint8_t>(chunks.size());
  std::optional<CursorImage> done;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto r = a.insert_chunk(42, 3, 11, order[i], count, chunks[order[i]]);
    if (i + 1 < order.size()) {
      ASSERT_FALSE(r) << "completed early at step " << i;
    } else {
      done = std::move(r);
    }
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->png, image);
  EXPECT_EQ(done->hotspot_x, 3);
  EXPECT_EQ(done->hotspot_y, 11);
  EXPECT_TRUE(a.is_delivered(42));
  EXPECT_EQ(a.pending_count(), 0u);
  // Delivered ids ignore everything afterwards.
  EXPECT_FALSE(a.insert_chunk(42, 0, 0, 0, 1, chunks[0]));
}

TEST(CursorAssembler, SmallCases) {
  CursorAssembler a;
  auto one = put(a, 1, 0, 1, {9, 8}, 4, 5);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->png, (std::vector<uint8_t>{9, 8}));
  EXPECT_FALSE(put(a, 1, 0, 1, {9, 8}));

  EXPECT_FALSE(put(a, 2, 1, 2, {0xBB}));
  auto two = put(a, 2, 0, 2, {0xAA});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->png, (std::vector<uint8_t>{0xAA, 0xBB}));

  // A chunk with another count restarts the image; the hotspot comes from the new first chunk.
  EXPECT_FALSE(put(a, 3, 0, 2, {1}, 1, 1));
  EXPECT_FALSE(put(a, 3, 1, 3, {2}, 7, 8));
  EXPECT_FALSE(put(a, 3, 0, 3, {3}, 9, 9));
  auto three = put(a, 3, 2, 3, {4});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->png, (std::vector<uint8_t>{3, 2, 4}));
  EXPECT_EQ(three->hotspot_x, 7);

  // A later copy of the same chunk replaces the earlier one.
  EXPECT_FALSE(put(a, 4, 0, 2, {1}));
  EXPECT_FALSE(put(a, 4, 0, 2, {5}));
  EXPECT_EQ(put(a, 4, 1, 2, {6})->png, (std::vector<uint8_t>{5, 6}));
}

TEST(CursorAssembler, RefusesChunksOutsideTheLimits) {
  struct Case {
    uint8_t index, count;
    std::size_t size;
    bool accepted;
  } cases[] = {
      {0, 0, 10, false},  {1, 1, 10, false},   {0, 66, 10, true},  {65, 66, 10, true},
      {0, 67, 10, false}, {0, 1, 1000, true},  {0, 1, 1001, false}, {0, 1, 0, true},
  };
  for (const auto& c : cases) {
    CursorAssembler a;
    auto r = a.insert_chunk(5, 0, 0, c.index, c.count, std::vector<uint8_t>(c.size, 0x55));
    const bool stored = r.has_value() || a.is_pending(5);
    EXPECT_EQ(stored, c.accepted) << int(c.index) << "/" << int(c.count) << " size " << c.size;
  }
}

TEST(CursorAssembler, KeepsAtMostEightImagesDroppingTheSmallestId) {
  CursorAssembler a;
  for (uint32_t id : {5u, 9u, 12u, 20u, 31u, 40u, 41u, 99u}) put(a, id, 0, 2);
  EXPECT_EQ(a.pending_count(), 8u);
  put(a, 7, 0, 2);
  EXPECT_EQ(a.pending_count(), 8u);
  EXPECT_FALSE(a.is_pending(5));
  EXPECT_TRUE(a.is_pending(7));
  // A chunk of an id already pending makes no room.
  put(a, 99, 0, 3);
  EXPECT_TRUE(a.is_pending(9));
}

TEST(CursorAssembler, DeliveredTableIsEmptiedPastItsLimit) {
  CursorAssembler a;
  for (uint32_t id = 0; id <= 1024; ++id) ASSERT_TRUE(put(a, id, 0, 1));
  EXPECT_TRUE(a.is_delivered(0));  // 1025 ids held: one more empties the table first
  ASSERT_TRUE(put(a, 5000, 0, 1));
  EXPECT_FALSE(a.is_delivered(0));
  EXPECT_TRUE(a.is_delivered(5000));
  EXPECT_TRUE(put(a, 0, 0, 1));  // a forgotten id can be delivered again
}

TEST(CursorAssembler, RequestsAtMostTwiceASecondPerCursor) {
  CursorAssembler a;
  const vt::base::SessionTime t0 = 1s;
  EXPECT_TRUE(a.cursor_request_allowed(8, t0));
  EXPECT_FALSE(a.cursor_request_allowed(8, t0 + 499ms));
  EXPECT_TRUE(a.cursor_request_allowed(9, t0 + 499ms));  // per id
  EXPECT_TRUE(a.cursor_request_allowed(8, t0 + 500ms));
  EXPECT_FALSE(a.cursor_request_allowed(8, t0 + 100ms));  // a clock reading before the last request

  // Over three seconds of asking every 10 ms, one id is allowed six times.
  CursorAssembler b;
  int allowed = 0;
  for (auto t = t0; t < t0 + 3s; t += 10ms) allowed += b.cursor_request_allowed(1, t);
  EXPECT_EQ(allowed, 6);

  // Delivered ids are never requested; completing an image clears its request time.
  put(b, 1, 0, 1);
  EXPECT_FALSE(b.cursor_request_allowed(1, t0 + 10s));
  // Once forgotten, it may be asked for at once and is joined again.
  b.forget_delivered(1);
  EXPECT_TRUE(b.cursor_request_allowed(1, t0 + 10s));
  EXPECT_TRUE(put(b, 1, 0, 1));
}

TEST(CursorAssembler, RequestTableIsEmptiedPastItsLimit) {
  CursorAssembler a;
  const vt::base::SessionTime t0 = 1s;
  for (uint32_t id = 0; id <= 64; ++id) ASSERT_TRUE(a.cursor_request_allowed(id, t0));
  EXPECT_FALSE(a.cursor_request_allowed(0, t0 + 1ms));
  ASSERT_TRUE(a.cursor_request_allowed(1000, t0 + 1ms));  // 65 entries: emptied, then 1000 recorded
  EXPECT_TRUE(a.cursor_request_allowed(0, t0 + 2ms));
}
