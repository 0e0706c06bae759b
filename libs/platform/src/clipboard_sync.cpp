#include "vt/platform/clipboard_sync.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <span>
#include <utility>

namespace vt::platform {
namespace {

// SipHash-1-3 (one compression round per block, three finalisation rounds),
// fed in pieces.
class SipHash13 {
 public:
  SipHash13(uint64_t k0, uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void update(std::span<const uint8_t> data) {
    for (uint8_t b : data) {
      tail_ |= static_cast<uint64_t>(b) << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        block(tail_);
        tail_ = 0;
      }
    }
  }

  uint64_t finish() {
    block(tail_ | (static_cast<uint64_t>(length_ & 0xff) << 56));
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void block(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

struct ClipboardSync::Pending {
  struct Write {
    uint64_t hash = 0;
    std::optional<ClipboardWriteResult> result;  // set when finished
  };
  std::mutex mutex;
  bool reading = false;  // a poll's read is on its way
  std::optional<ClipboardContent> read;
  bool pasting = false;  // a paste's read is on its way
  std::optional<ClipboardContent> paste;
  std::deque<std::shared_ptr<Write>> writes;  // in the order they were started
};

namespace {

// Takes the finished writes, oldest first, and stops at one still running;
// whether any is still running.
bool settle_writes(ClipboardSync& sync) {
  std::lock_guard lock(sync.pending->mutex);
  auto& writes = sync.pending->writes;
  while (!writes.empty() && writes.front()->result) {
    auto write = std::move(writes.front());
    writes.pop_front();
    if (write->result->error) {
      sync.write_errors.push_back(std::move(*write->result->error));
      continue;
    }
    sync.last_applied = write->hash;
    // What this side sent before is no longer the newest transfer: when the
    // remote side sends it again later, it is written.
    sync.last_sent.reset();
    // The write moved the change counter: the next poll must not take it for
    // a copy made here.
    sync.last_sequence = write->result->sequence;
  }
  return !writes.empty();
}

// Called on the back end's thread (or at once) with a read's result.
std::function<void(ClipboardContent)> deliver_to(std::shared_ptr<ClipboardSync::Pending> pending,
                                                 std::optional<ClipboardContent> ClipboardSync::Pending::*slot,
                                                 std::function<void()> wake) {
  return [pending = std::move(pending), slot, wake = std::move(wake)](ClipboardContent content) {
    {
      std::lock_guard lock(pending->mutex);
      (*pending).*slot = std::move(content);
    }
    if (wake) wake();
  };
}

}  // namespace

ClipboardSync::ClipboardSync(std::unique_ptr<ClipboardBackend> b, bool on)
    : last_sequence(b ? b->sequence_number() : std::nullopt),
      backend(std::move(b)),
      enabled(on),
      pending(std::make_shared<Pending>()) {}

void ClipboardSync::set_enabled(bool on) {
  enabled = on;
  last_sequence = backend ? backend->sequence_number() : std::nullopt;
}

std::optional<std::string> ClipboardSync::take_write_error() {
  settle_writes(*this);
  if (write_errors.empty()) return std::nullopt;
  std::string newest = std::move(write_errors.back());
  write_errors.clear();
  return newest;
}

void request_clipboard_paste(ClipboardSync& sync) {
  if (!sync.backend) return;
  {
    std::lock_guard lock(sync.pending->mutex);
    if (sync.pending->pasting) return;
    sync.pending->pasting = true;
    sync.pending->paste.reset();
  }
  sync.backend->read_content_async(deliver_to(sync.pending, &ClipboardSync::Pending::paste, sync.wake));
}

std::optional<ClipboardContent> take_clipboard_paste(ClipboardSync& sync) {
  std::optional<ClipboardContent> content;
  {
    std::lock_guard lock(sync.pending->mutex);
    if (!sync.pending->pasting || !sync.pending->paste) return std::nullopt;
    content = std::exchange(sync.pending->paste, std::nullopt);
    sync.pending->pasting = false;
  }
  if (!clipboard_content_within_limits(*content)) return std::nullopt;
  return content;
}

uint64_t clipboard_content_hash(const ClipboardContent& content) {
  SipHash13 h(0, 0);
  if (auto* text = content.as_text()) {
    const uint8_t open = 0x00, close = 0xff;
    h.update({&open, 1});
    h.update({reinterpret_cast<const uint8_t*>(text->data()), text->size()});
    h.update({&close, 1});
  } else if (auto* png = content.as_image()) {
    const uint8_t tag = 0x01;
    h.update({&tag, 1});
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(static_cast<uint64_t>(png->size()) >> (8 * i));
    h.update(length);
    h.update(*png);
  }
  return h.finish();
}

bool clipboard_content_within_limits(const ClipboardContent& content) {
  const std::size_t size = content.size();
  if (content.as_text()) return size >= 1 && size <= kClipboardSyncTextLimit;
  if (content.as_image()) return size >= 1 && size <= kClipboardSyncImageLimit;
  return false;
}

namespace {

// The poll's read when it has finished.
std::optional<ClipboardContent> take_read(ClipboardSync& sync) {
  std::lock_guard lock(sync.pending->mutex);
  if (!sync.pending->read) return std::nullopt;
  sync.pending->reading = false;
  return std::exchange(sync.pending->read, std::nullopt);
}

}  // namespace

std::optional<ClipboardContent> poll_local_clipboard(ClipboardSync& sync) {
  if (!sync.backend) return std::nullopt;
  // Our own write moves the counter when it lands: nothing is read meanwhile.
  if (settle_writes(sync)) return std::nullopt;
  bool reading = false;
  {
    std::lock_guard lock(sync.pending->mutex);
    reading = sync.pending->reading;
  }
  if (!reading) {
    const std::optional<uint32_t> s = sync.backend->sequence_number();
    const bool same_copy = s && sync.last_sequence && *s == *sync.last_sequence;
    if (same_copy && !sync.read_again) return std::nullopt;
    if (!same_copy) sync.unanswered_reads = 0;
    sync.read_again = false;
    sync.last_sequence = s;
    if (!sync.enabled) return std::nullopt;
    {
      std::lock_guard lock(sync.pending->mutex);
      sync.pending->reading = true;
      sync.pending->read.reset();
    }
    sync.backend->read_content_async(deliver_to(sync.pending, &ClipboardSync::Pending::read, sync.wake));
  }
  std::optional<ClipboardContent> c = take_read(sync);
  if (c && c->is_unanswered()) {
    // The owner was too slow this time; the copy is still there to read.
    sync.read_again = ++sync.unanswered_reads <= kClipboardUnansweredRetries;
    return std::nullopt;
  }
  if (!c || !sync.enabled || c->is_nothing() || !clipboard_content_within_limits(*c)) return std::nullopt;
  const uint64_t h = clipboard_content_hash(*c);
  if (sync.last_applied == h || sync.last_sent == h) return std::nullopt;
  sync.last_sent = h;
  // What came from the other side before is no longer the newest transfer:
  // when it is copied again here, it must go out.
  sync.last_applied.reset();
  return c;
}

bool apply_remote_clipboard(ClipboardSync& sync, const ClipboardContent& content) {
  if (!sync.enabled || !sync.backend || !clipboard_content_within_limits(content)) return false;
  const uint64_t h = clipboard_content_hash(content);
  if (sync.last_sent == h) return false;
  auto write = std::make_shared<ClipboardSync::Pending::Write>();
  write->hash = h;
  {
    std::lock_guard lock(sync.pending->mutex);
    sync.pending->writes.push_back(write);
  }
  sync.backend->write_content_async(content, [pending = sync.pending, write, wake = sync.wake](ClipboardWriteResult r) {
    {
      std::lock_guard lock(pending->mutex);
      write->result = std::move(r);
    }
    if (wake) wake();
  });
  // A back end without a thread has finished: its outcome counts at once.
  settle_writes(sync);
  std::lock_guard lock(sync.pending->mutex);
  return !write->result || !write->result->error.has_value();
}

}  // namespace vt::platform
