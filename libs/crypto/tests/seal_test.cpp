#include "vt/crypto/seal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/hex.h"
#include "vt/crypto/primitives.h"
#include "vt/proto/envelope.h"

using namespace vt::crypto;
using vt::crypto::testing::hex;
using vt::crypto::testing::unhex;
using vt::proto::Bytes;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Key32 test_key() {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x40 + i);
  return k;
}

Bytes body_of(const Bytes& datagram) { return Bytes(datagram.begin() + 4, datagram.end()); }

// The body of a sealed packet with counter `c` and a short plaintext.
Bytes sealed_body(uint64_t c, const Key32& key = test_key()) {
  const Bytes plaintext = {'S', 'E', 0x02, 0x19, static_cast<uint8_t>(c)};
  return body_of(seal_datagram(key, c, plaintext));
}

// A body sealed by hand, bypassing seal_datagram (which never uses counter 0)
// so that other counters, nonces and associated data can be forged.
Bytes forged_body(uint64_t counter_field, uint64_t nonce_counter, std::array<uint8_t, 4> aad) {
  const Bytes plaintext = {'S', 'E', 0x02, 0x19};
  Nonce12 nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(nonce_counter >> (56 - 8 * i));
  Bytes body(8 + plaintext.size() + kAeadTagSize);
  for (int i = 0; i < 8; ++i) body[i] = static_cast<uint8_t>(counter_field >> (56 - 8 * i));
  aead_seal(test_key(), nonce, aad, plaintext, std::span(body).subspan(8));
  return body;
}

constexpr std::array<uint8_t, 4> kSealedAad = {0x53, 0x45, 0x02, 0x30};

}  // namespace

// The sealed layout against bytes computed outside this code, with Python's
// pyca/cryptography:
//   key = bytes(range(0x40, 0x60)); env = b'SE\x02\x30'; ctr = 0x0102030405060708
//   ct = ChaCha20Poly1305(key).encrypt(b'\0' * 4 + struct.pack('>Q', ctr), b'SE\x02\x19', env)
//   datagram = env + struct.pack('>Q', ctr) + ct
// and the same with ctr = 1 and an empty plaintext.
TEST(SealDatagram, MatchesIndependentlyComputedLayout) {
  const Bytes ping = {'S', 'E', 0x02, 0x19};
  const Bytes datagram = seal_datagram(test_key(), 0x0102030405060708, ping);
  EXPECT_EQ(hex(datagram), "5345023001020304050607082f37e15ef4a8eece0bbf998e46c83e6bd3144a1d");
  EXPECT_EQ(datagram.size(), ping.size() + kSealOverhead);
  EXPECT_TRUE(vt::proto::is_sealed_datagram(datagram));

  const Bytes empty = seal_datagram(test_key(), 1, {});
  EXPECT_EQ(hex(empty), "534502300000000000000001930d82cb60059752733866ac76663ff4");
  EXPECT_EQ(empty.size(), 28u);

  ReceiveState rx{test_key(), {}};
  EXPECT_EQ(open_datagram(rx, body_of(datagram)), ping);
  ReceiveState fresh{test_key(), {}};
  auto opened_empty = open_datagram(fresh, body_of(empty));
  ASSERT_TRUE(opened_empty);
  EXPECT_TRUE(opened_empty->empty());
}

// Every refusal leaves the window as it was: the genuine packet still opens.
TEST(OpenDatagram, RefusesMalformedAndTamperedBodiesWithoutChangingState) {
  const Bytes genuine = sealed_body(50000);
  auto flip = [&](std::size_t pos) {
    Bytes b = genuine;
    b[pos] ^= 0x01;
    return b;
  };
  Key32 other_key = test_key();
  other_key[0] ^= 1;
  struct Case {
    const char* what;
    Bytes body;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"23 bytes", Bytes(genuine.begin(), genuine.begin() + 23)},
      {"counter 0 with a valid tag", forged_body(0, 0, kSealedAad)},
      {"counter field differs from the nonce", forged_body(50000, 49999, kSealedAad)},
      {"sealed under another envelope (version 3)", forged_body(50000, 50000, {0x53, 0x45, 0x03, 0x30})},
      {"sealed under another envelope (type 0x07)", forged_body(50000, 50000, {0x53, 0x45, 0x02, 0x07})},
      {"counter changed", flip(7)},
      {"ciphertext first byte", flip(8)},
      {"ciphertext last byte", flip(genuine.size() - 17)},
      {"tag first byte", flip(genuine.size() - 16)},
      {"tag last byte", flip(genuine.size() - 1)},
      {"tag cut off", Bytes(genuine.begin(), genuine.end() - 1)},
      {"extra byte", [&] { Bytes b = genuine; b.push_back(0); return b; }()},
      {"another key", sealed_body(50000, other_key)},
  };
  ReceiveState rx{test_key(), {}};
  ASSERT_TRUE(open_datagram(rx, sealed_body(1)));
  for (const auto& c : cases) {
    EXPECT_FALSE(open_datagram(rx, c.body)) << c.what;
    EXPECT_EQ(rx.window.highest(), 1u) << c.what;
  }
  EXPECT_TRUE(open_datagram(rx, sealed_body(2))) << "no slot was marked by a refused packet";
  EXPECT_TRUE(open_datagram(rx, genuine));
  EXPECT_EQ(rx.window.highest(), 50000u);
}

// Scenarios of the 4096-counter window, each from a new window; every step
// opens a real sealed packet with that counter.
TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Scenario {
    const char* what;
    std::vector<Step> steps;
  };
  std::vector<Step> in_order;
  for (uint64_t c = 1; c <= 10; ++c) in_order.push_back({c, true});
  in_order.insert(in_order.end(), {{10, false}, {7, false}, {11, true}});
  const std::vector<Scenario> scenarios = {
      {"in order, then duplicates of the highest and of an older one", in_order},
      {"the oldest remembered counter",
       {{10000, true}, {5905, true}, {5905, false}, {5904, false}, {10001, true},
        // A jump of more than 4095 forgets everything below.
        {20000, true}, {15905, true}, {15905, false}, {15904, false}, {19999, true}, {20000, false}}},
      {"far below the first accepted counter", {{100, true}, {3, true}, {3, false}, {1, true}, {100, false}}},
      {"skipped counters arrive late", {{1, true}, {5, true}, {3, true}, {2, true}, {4, true}, {3, false}, {6, true}}},
      {"a jump of exactly 4096 reuses the slot of the old highest",
       {{5, true}, {4101, true}, {5, false}, {6, true}, {4100, true}, {4101, false}}},
      {"after a jump of 4095 the old highest is the window's oldest, still marked",
       {{1, true}, {3, true}, {4098, true}, {3, false}, {2, false}, {4, true}, {4097, true}, {4098, false}}},
      {"far ahead up to the largest counter",
       {{1, true}, {kMax, true}, {kMax, false}, {kMax - 4095, true}, {kMax - 4096, false}, {2, false}, {kMax - 1, true}}},
      {"the very first packet may carry any counter", {{kMax - 10, true}, {kMax - 10, false}, {kMax - 4106, false}}},
  };
  for (const auto& s : scenarios) {
    ReceiveState rx{test_key(), {}};
    for (const auto& step : s.steps) {
      EXPECT_EQ(open_datagram(rx, sealed_body(step.counter)).has_value(), step.accepted)
          << s.what << ": counter " << step.counter;
    }
  }
}

TEST(ReplayWindow, NewWindowAdmitsAnyCounterButZero) {
  ReplayWindow w;
  EXPECT_FALSE(w.highest());
  EXPECT_FALSE(w.admits(0));
  EXPECT_TRUE(w.admits(1));
  EXPECT_TRUE(w.admits(kMax));
  w.accept(4096);
  EXPECT_EQ(w.highest(), 4096u);
  EXPECT_FALSE(w.admits(4096));
  EXPECT_TRUE(w.admits(1));
  EXPECT_FALSE(w.admits(0));  // 0 would be within the window's reach, but is never valid
}

// One key and window per direction: what one side seals the other opens, in
// both directions, and a packet never opens under the other direction's key.
TEST(SealDatagram, RoundTripsAcrossSizesAndDirections) {
  Key32 c2h = test_key(), h2c = test_key();
  h2c[31] ^= 0xFF;
  ReceiveState host_rx{c2h, {}}, client_rx{h2c, {}};
  uint64_t counter = 0;
  for (std::size_t size : {0, 1, 63, 64, 65, 1200, 1400}) {
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<uint8_t>(i * 31);
    ++counter;
    const Bytes up = seal_datagram(c2h, counter, plaintext);
    const Bytes down = seal_datagram(h2c, counter, plaintext);
    ASSERT_EQ(up.size(), size + kSealOverhead);
    EXPECT_FALSE(open_datagram(client_rx, body_of(up))) << size;
    EXPECT_EQ(open_datagram(host_rx, body_of(up)), plaintext) << size;
    EXPECT_EQ(open_datagram(client_rx, body_of(down)), plaintext) << size;
  }
}

// The forms that write into buffers the caller keeps: one pair of buffers
// serves packets of every size, the results are exactly the packet's bytes,
// and a buffer too small for the plaintext is a refusal that leaves the
// window as it was.
TEST(SealDatagram, IntoKeptBuffersMatchesTheAllocatingForms) {
  std::vector<uint8_t> sealed(1400 + kSealOverhead + 7, 0xAA), opened(1400 + 3, 0xAA);
  ReceiveState rx{test_key(), {}};
  uint64_t counter = 0;
  for (std::size_t size : {1200, 0, 64, 1400, 5}) {
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<uint8_t>(i * 7 + 3);
    ++counter;
    const auto datagram = seal_datagram_into(test_key(), counter, plaintext, sealed);
    EXPECT_EQ(datagram.data(), sealed.data());
    EXPECT_EQ(Bytes(datagram.begin(), datagram.end()), seal_datagram(test_key(), counter, plaintext)) << size;
    const Bytes body(datagram.begin() + 4, datagram.end());
    if (size > 0) {
      std::vector<uint8_t> small(size - 1);
      EXPECT_FALSE(open_datagram_into(rx, body, small)) << size;
    }
    auto plain = open_datagram_into(rx, body, opened);
    ASSERT_TRUE(plain) << size << ": a refusal for a small buffer must not mark the counter";
    EXPECT_EQ(Bytes(plain->begin(), plain->end()), plaintext) << size;
    EXPECT_FALSE(open_datagram_into(rx, body, opened)) << "a replay";
  }
}

// The send path: counters 1, 2, 3 … under one key, each datagram the one
// `seal_datagram` gives, written into the buffer of a datagram handed back
// (whatever its old size), so that a steady stream of messages reuses the
// same storage instead of allocating per packet. A very large buffer is not kept.
TEST(SendState, SealsWithSuccessiveCountersIntoRecycledBuffers) {
  SendState send(test_key());
  ReceiveState rx{test_key(), {}};
  const uint8_t* recycled = nullptr;
  uint64_t counter = 0;
  for (std::size_t size : {1200, 1200, 64, 1300, 0, 700}) {
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<uint8_t>(i * 11 + size);
    Bytes datagram = send.seal(plaintext);
    ++counter;
    EXPECT_EQ(send.counter(), counter);
    EXPECT_EQ(datagram, seal_datagram(test_key(), counter, plaintext)) << size;
    if (recycled && size + kSealOverhead <= 1200 + kSealOverhead) {
      EXPECT_EQ(datagram.data(), recycled) << size << ": sealed into the buffer handed back";
    }
    auto plain = open_datagram(rx, body_of(datagram));
    ASSERT_TRUE(plain) << size;
    EXPECT_EQ(*plain, plaintext);
    recycled = datagram.data();
    send.recycle(std::move(datagram));
    EXPECT_EQ(send.kept_buffers(), 1u);
  }

  Bytes huge(SendState::kKeptCapacity + 1);
  send.seal({});  // takes the kept buffer
  send.recycle(std::move(huge));
  EXPECT_EQ(send.kept_buffers(), 0u) << "a buffer larger than any datagram is let go";
  for (std::size_t i = 0; i < SendState::kKeptBuffers + 5; ++i) send.recycle(Bytes(100));
  EXPECT_EQ(send.kept_buffers(), SendState::kKeptBuffers);
}
