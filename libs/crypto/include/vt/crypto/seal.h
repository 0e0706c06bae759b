#pragma once
// Sealed datagrams: every control message after the handshake travels as
//
//   "SE" 0x02 0x30 | counter (uint64 BE) | ChaCha20-Poly1305 ciphertext | tag (16)
//
// under the sender's direction key, nonce = 4 zero bytes || counter (BE) and
// associated data = the four envelope bytes. The receiver keeps a
// `ReplayWindow` per connection and direction; `open_datagram` refuses
// replays before decrypting and moves the window only for authentic packets.
//
// Passive code: the connection (session thread) owns the receive state and
// calls these functions; nothing here locks, allocates a thread or reads a clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vt/crypto/keys.h"
#include "vt/proto/wire.h"

namespace vt::crypto {

// A sealed datagram is this much longer than its plaintext: envelope 4,
// counter 8, tag 16.
inline constexpr std::size_t kSealOverhead = 28;
// Shortest body (datagram without envelope) that can be opened: counter and tag.
inline constexpr std::size_t kMinSealedBody = 24;

// The receive state of one direction of one connection: which counters have
// been accepted. Accepts any counter above the highest one accepted so far,
// and each of the 4095 counters below it at most once; counter 0 never.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 4096;  // counters remembered below the highest

  // Whether counter `c` passes the replay check (before authentication).
  bool admits(uint64_t c) const;
  // Records `c` as accepted (after authentication). Requires `admits(c)`.
  void accept(uint64_t c);

  // The highest accepted counter, once one was accepted.
  std::optional<uint64_t> highest() const {
    return have_highest_ ? std::optional<uint64_t>(highest_) : std::nullopt;
  }

 private:
  bool marked(uint64_t c) const { return (slots_[(c % kSize) / 64] >> (c % 64)) & 1; }
  void set(uint64_t c, bool on);

  uint64_t highest_ = 0;
  bool have_highest_ = false;
  std::array<uint64_t, kSize / 64> slots_{};  // slot i: every counter c with c mod 4096 = i
};

// The key that incoming packets are opened with and its window. Reset (a new
// value) whenever new session keys are installed.
struct ReceiveState {
  Key32 key{};
  ReplayWindow window;
};

// The send state of one direction of one connection: the key, the counter of
// the last packet sealed, and the buffers of datagrams already sent, kept so
// that sealing the next ones allocates nothing. The owner hands each datagram
// it has sent back through `recycle`.
class SendState {
 public:
  // Buffers kept at most, and the largest capacity worth keeping (a datagram
  // is far smaller; a rare large one is let go rather than held).
  static constexpr std::size_t kKeptBuffers = 64;
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  SendState() = default;
  explicit SendState(const Key32& key) : key_(key) {}

  // The sealed datagram of `plaintext` under the next counter (1 first), in a
  // kept buffer when there is one.
  proto::Bytes seal(std::span<const uint8_t> plaintext);
  // A sent datagram's buffer, for a later `seal`.
  void recycle(proto::Bytes datagram);

  uint64_t counter() const { return counter_; }
  std::size_t kept_buffers() const { return spare_.size(); }

 private:
  Key32 key_{};
  uint64_t counter_ = 0;
  std::vector<proto::Bytes> spare_;
};

// Seals into `out`, a buffer the caller keeps from packet to packet (so the
// per-packet path allocates nothing): writes the complete sealed datagram
// (envelope included) of `plaintext` under `key` with `counter` into the first
// plaintext.size() + kSealOverhead bytes of `out` and returns them. `out` must
// be at least that long and must not overlap `plaintext`. The caller never
// repeats a counter under one key and never uses 0: senders start at 1 and add
// 1 per packet. Never fails.
std::span<uint8_t> seal_datagram_into(const Key32& key, uint64_t counter, std::span<const uint8_t> plaintext,
                                      std::span<uint8_t> out);

// Opens into `out`, a buffer the caller keeps: the plaintext of a sealed
// packet, given its `body` (the datagram without its four envelope bytes), as
// the first body.size() - kMinSealedBody bytes of `out`; nothing when the
// packet is too short, carries counter 0, is a replay or fails authentication,
// or when `out` is too small for it. Only a successful open changes `state`.
// Never throws.
std::optional<std::span<uint8_t>> open_datagram_into(ReceiveState& state, std::span<const uint8_t> body,
                                                     std::span<uint8_t> out);

// The same for callers that want the result in a buffer of its own.
proto::Bytes seal_datagram(const Key32& key, uint64_t counter, std::span<const uint8_t> plaintext);
std::optional<proto::Bytes> open_datagram(ReceiveState& state, std::span<const uint8_t> body);

}  // namespace vt::crypto
