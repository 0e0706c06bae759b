/*
 * Implements sealed datagrams and the replay window. Sealing writes envelope, big-endian counter
 * and cipher output into one buffer; opening reads the counter, asks the window, decrypts into the
 * caller's buffer and only then records the counter. `SendState` numbers packets from 1 and reuses
 * buffers handed back through `recycle`.
 */
#include "vt/crypto/seal.h"

#include <cassert>

#include "vt/crypto/primitives.h"
#include "vt/proto/envelope.h"

namespace vt::crypto {

namespace {

constexpr auto kSealedEnvelope = proto::envelope(proto::kTypeSealed);

Nonce12 nonce_for(uint64_t counter) {
  Nonce12 n{};  // four zero bytes, then the counter big-endian
  // i = 0 takes the top byte; e.g. counter 0x0102 gives n[10] = 0x01, n[11] = 0x02 and zeros
  // elsewhere.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return n;
}

}  // namespace

bool ReplayWindow::admits(uint64_t c) const {
  if (c == 0) return false;
  if (!have_highest_ || c > highest_) return true;
  // E.g. with highest 5000, counter 904 is 4096 behind and refused, while 905 is judged by its
  // bit.
  if (highest_ - c >= kSize) return false;  // too far behind to remember
  return !marked(c);
}

void ReplayWindow::set(uint64_t c, bool on) {
  const uint64_t bit = uint64_t{1} << (c % 64);
  auto& word = slots_[(c % kSize) / 64];
  word = on ? (word | bit) : (word & ~bit);
}

void ReplayWindow::accept(uint64_t c) {
  assert(admits(c));
  if (!have_highest_ || c > highest_) {
    // Counters skipped between the old highest and c may still arrive: their
    // slots (last used by counters 4096 lower) are cleared.
    const uint64_t from = have_highest_ ? highest_ + 1 : c;
    // A gap of 4096 or more covers every slot, so all are cleared at once; on the first accept
    // from equals c and nothing is cleared.
    if (c - from >= kSize) {
      slots_.fill(0);
    } else {
      // E.g. highest 5000 and c = 5005 clears the bits of 5001 to 5004, whose slots last held 905
      // to 908.
      for (uint64_t k = from; k < c; ++k) set(k, false);
    }
    highest_ = c;
    have_highest_ = true;
  }
  set(c, true);
}

std::span<uint8_t> seal_datagram_into(const Key32& key, uint64_t counter, std::span<const uint8_t> plaintext,
                                      std::span<uint8_t> out) {
  assert(counter != 0);
  assert(out.size() >= kSealOverhead + plaintext.size());
  const auto datagram = out.first(kSealOverhead + plaintext.size());
  std::copy(kSealedEnvelope.begin(), kSealedEnvelope.end(), datagram.begin());
  const Nonce12 nonce = nonce_for(counter);
  // Bytes 4 to 11 carry the counter, the nonce's last eight bytes, so the receiver can rebuild the
  // nonce; ciphertext and tag follow from byte 12.
  std::copy(nonce.begin() + 4, nonce.end(), datagram.begin() + 4);
  aead_seal(key, nonce, kSealedEnvelope, plaintext, datagram.subspan(12));
  return datagram;
}

std::optional<std::span<uint8_t>> open_datagram_into(ReceiveState& state, std::span<const uint8_t> body,
                                                     std::span<uint8_t> out) {
  if (body.size() < kMinSealedBody || out.size() < body.size() - kMinSealedBody) return std::nullopt;
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = (counter << 8) | body[static_cast<std::size_t>(i)];
  if (!state.window.admits(counter)) return std::nullopt;  // before any decryption
  const auto plaintext = out.first(body.size() - kMinSealedBody);
  // The associated data is the fixed sealed envelope, as the body carries none; a changed counter
  // changes the nonce and fails authentication.
  if (!aead_open(state.key, nonce_for(counter), kSealedEnvelope, body.subspan(8), plaintext)) return std::nullopt;
  // Recorded only after authentication, so forged packets never move the window.
  state.window.accept(counter);
  return plaintext;
}

proto::Bytes SendState::seal(std::span<const uint8_t> plaintext) {
  proto::Bytes out;
  if (!spare_.empty()) {
    out = std::move(spare_.back());
    spare_.pop_back();
  }
  out.resize(kSealOverhead + plaintext.size());
  seal_datagram_into(key_, ++counter_, plaintext, out);
  return out;
}

void SendState::recycle(proto::Bytes datagram) {
  // A zero-capacity buffer has nothing to reuse; the count and capacity limits bound the memory
  // held.
  if (spare_.size() >= kKeptBuffers || datagram.capacity() > kKeptCapacity || datagram.capacity() == 0) return;
  spare_.push_back(std::move(datagram));  // its old bytes stay: `seal` overwrites them without clearing first
}

proto::Bytes seal_datagram(const Key32& key, uint64_t counter, std::span<const uint8_t> plaintext) {
  proto::Bytes out(kSealOverhead + plaintext.size());
  seal_datagram_into(key, counter, plaintext, out);
  return out;
}

std::optional<proto::Bytes> open_datagram(ReceiveState& state, std::span<const uint8_t> body) {
  if (body.size() < kMinSealedBody) return std::nullopt;
  proto::Bytes plaintext(body.size() - kMinSealedBody);
  if (!open_datagram_into(state, body, plaintext)) return std::nullopt;
  return plaintext;
}

}  // namespace vt::crypto
