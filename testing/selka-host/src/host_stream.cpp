/*
 * Runs a test host's stream on top of HostHandshake. receive() feeds each datagram to the
 * handshake and then handles every control message it newly queued, recording what came and
 * appending sealed answers. next_frame() takes a frame from the source, cuts it into fragments and
 * keeps the latest options_.history frames so NACKs can be answered with retransmissions. File
 * transfers run through the transfer library over in-memory storage. pump() moves the library's
 * outgoing messages and events out after each step, and tick() drives its timers and clipboard
 * resends. Every outgoing message is sealed by the handshake, advancing its send counter.
 */
#include "vt/selka_host/host_stream.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "vt/base/overloaded.h"
#include "vt/stream_fixtures/frame_cutter.h"

namespace vt::selka_host {

namespace {

// Cursor pictures go out in chunks of at most this many bytes; chunk index and count travel as
// uint8_t.
constexpr std::size_t kCursorChunkBytes = 1000;

// Wrap-aware order: a is newer when the signed difference is positive, e.g. newer(1, 0xFFFFFFFF)
// holds because 1 - 0xFFFFFFFF wraps to 2.
bool newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

// Incoming files and pictures kept in memory.
class HostStream::MemoryStorage final : public transfer::TransferStorage {
 public:
  bool open(uint32_t id, const std::string& name, uint8_t kind) override {
    // Reopening an id throws away whatever was written under it.
    active_[id] = HostReceivedFile{name, kind, {}};
    return true;
  }
  bool write_at(uint32_t id, uint64_t offset, std::span<const uint8_t> bytes) override {
    auto it = active_.find(id);
    if (it == active_.end()) return false;
    Bytes& b = it->second.bytes;
    // The buffer grows to the end of each write, so out-of-order chunks leave zero-filled gaps
    // until filled; 10 bytes at offset 100 into an empty buffer give size 110.
    if (b.size() < offset + bytes.size()) b.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }
  std::optional<Finished> finish(uint32_t id) override {
    auto it = active_.find(id);
    // An unknown id yields a value-initialized Finished, not nullopt.
    if (it == active_.end()) return Finished{};
    uint64_t length = it->second.bytes.size();
    done_[id] = std::move(it->second);
    active_.erase(it);
    return Finished{true, length};
  }
  void discard(uint32_t id) override { active_.erase(id); }
  // Hands a finished file over once; a second take of the same id finds nothing.
  std::optional<HostReceivedFile> take(uint32_t id) {
    auto it = done_.find(id);
    if (it == done_.end()) return std::nullopt;
    HostReceivedFile f = std::move(it->second);
    done_.erase(it);
    return f;
  }

 private:
  std::map<uint32_t, HostReceivedFile> active_;
  std::map<uint32_t, HostReceivedFile> done_;
};

HostStream::HostStream(HostHandshake& handshake, StreamOptions options, FrameSource source)
    : handshake_(handshake),
      options_(std::move(options)),
      source_(std::move(source)),
      next_frame_id_(options_.first_frame_id),
      clipboard_(transfer::clipboard_sync_new(5000)) {
  // files_ owns the storage and storage_ only borrows it, so storage_ is usable exactly as long as
  // files_ lives.
  auto storage = std::make_unique<MemoryStorage>();
  storage_ = storage.get();
  files_ = transfer::new_file_transfers(std::move(storage), 7000);
}

HostStream::~HostStream() = default;

uint64_t HostStream::host_time(uint64_t now_ns) const {
  // The offset is signed, so the sum is done in int64_t to let the host clock run behind as well
  // as ahead.
  return static_cast<uint64_t>(static_cast<int64_t>(now_ns) + options_.clock_offset_ns);
}

Bytes HostStream::message(const proto::ControlMessage& message) {
  auto sealed = handshake_.seal(message);
  // Without session keys this yields an empty Bytes, which callers still push into their output.
  return sealed ? std::move(*sealed) : Bytes{};
}

std::vector<Bytes> HostStream::receive(std::span<const uint8_t> datagram, uint64_t now_ns) {
  std::vector<Bytes> out = handshake_.receive(datagram);
  const auto& messages = handshake_.messages();
  // seen_messages_ indexes the handshake's list, which is only appended to, so each message is
  // handled exactly once across calls.
  while (seen_messages_ < messages.size()) {
    proto::ControlMessage m = messages[seen_messages_++];
    handle(m, now_ns, out);
  }
  return out;
}

void HostStream::handle(const proto::ControlMessage& m, uint64_t now_ns, std::vector<Bytes>& out) {
  received_types_.push_back(proto::message_type(m));
  std::visit(
      base::Overloaded{
          [&](const proto::StreamSetup& s) {
            ++setups_;
            // Both setups have their client time zeroed before comparing, so a repeat that differs
            // only in its timestamp sends no new config and asks for no keyframe.
            proto::StreamSetup without_time = s;
            without_time.client_time_ns = 0;
            bool changed = !setup_ || [&] {
              proto::StreamSetup old = *setup_;
              old.client_time_ns = 0;
              return !(old == without_time);
            }();
            // Stored even when unchanged, so the latest client time is kept.
            setup_ = s;
            if (changed) {
              keyframe_wanted_ = true;
              ++configs_sent_;
              proto::StreamConfig config{options_.width, options_.height, options_.chroma, options_.kbps, {}};
              if (options_.format) config.options = proto::StreamConfigOptions{options_.format};
              out.push_back(message(config));
            }
          },
          [&](const proto::ReceiverReport& r) {
            reports_.push_back(r);
            if (r.keyframe_request) keyframe_wanted_ = true;
            if (options_.answer_reports) {
              proto::HostReport report;
              report.echo_ns = r.client_time_ns;
              report.host_time_ns = host_time(now_ns);
              report.kbps = options_.kbps;
              // 0 until any input has been applied.
              report.input_applied = input_applied_.value_or(0);
              report.host_state = options_.host_state;
              out.push_back(message(report));
            }
          },
          [&](const proto::Nack& n) {
            nacks_.push_back(n);
            auto it = history_.find(n.frame_id);
            // Frames already dropped from history are silently not resent.
            if (it == history_.end()) return;
            for (const proto::VideoFragment& f : it->second) {
              // Parity fragments are indexed by group, so their index could match a data index;
              // with a fragment list only listed data fragments go out, while an empty list
              // resends the whole frame, parity included.
              if (f.parity && !n.fragments.empty()) continue;
              bool wanted = n.fragments.empty() ||
                            std::find(n.fragments.begin(), n.fragments.end(), f.index) != n.fragments.end();
              if (!wanted) continue;
              proto::VideoFragment again = f;
              again.retransmission = true;
              ++fragments_resent_;
              out.push_back(message(again));
            }
          },
          [&](const proto::InputBatch& b) {
            ++input_batches_;
            if (!options_.apply_input) return;
            for (std::size_t i = 0; i < b.events.size(); ++i) {
              // Event i of a batch has id first_id + i, wrapping at 2^32.
              uint32_t id = b.first_id + static_cast<uint32_t>(i);
              // Overlapping batches apply each id once: with 7 applied, a batch from 5 with four
              // events applies only 8.
              if (input_applied_ && !newer(id, *input_applied_)) continue;  // applied already
              applied_.emplace_back(id, b.events[i]);
              input_applied_ = id;
            }
          },
          [&](const proto::FrameAck& a) { frame_acks_.push_back(a.frame_id); },
          [&](const proto::EnableAudio& a) { audio_ = a.on; },
          [&](const proto::EnablePrivacy& p) { privacy_ = p.on; },
          [&](const proto::ChooseDisplay& c) {
            chosen_display_ = c.display_id;
            current_display_ = c.display_id;
            // The reply names the display just chosen along with the known displays.
            out.push_back(message(proto::DisplayList{current_display_, displays_}));
          },
          [&](const proto::TrackFrontWindow& t) {
            tracking_ = t.on;
            // Turning tracking on sends the current front window at once.
            if (t.on) out.push_back(message(front_window_));
          },
          [&](const proto::FrontWindowFit&) { ++fit_requests_; },
          [&](const proto::CursorRequest& c) {
            cursor_requests_.push_back(c.cursor_id);
            // An unknown cursor id gets no chunks.
            for (auto& chunk : cursor_chunks(c.cursor_id)) out.push_back(std::move(chunk));
          },
          [&](const proto::ClipboardChunk& c) {
            auto received = transfer::receive_clipboard_chunk(clipboard_, c);
            if (received.ack) out.push_back(message(*received.ack));
            if (received.text) clipboard_received_.push_back(std::move(*received.text));
          },
          [&](const proto::ClipboardAck& a) { transfer::ack_clipboard(clipboard_, a.sequence); },
          [&](const proto::FileOffer&) {
            // The four file messages take the same path: the whole message goes to the library,
            // then pump collects what it produced.
            transfer::file_transfer_handle_message(files_, m, std::chrono::nanoseconds(now_ns));
            pump(out);
          },
          [&](const proto::FileChunk&) {
            transfer::file_transfer_handle_message(files_, m, std::chrono::nanoseconds(now_ns));
            pump(out);
          },
          [&](const proto::FileAck&) {
            transfer::file_transfer_handle_message(files_, m, std::chrono::nanoseconds(now_ns));
            pump(out);
          },
          [&](const proto::FileCancel&) {
            transfer::file_transfer_handle_message(files_, m, std::chrono::nanoseconds(now_ns));
            pump(out);
          },
          [&](const proto::Goodbye&) { goodbye_received_ = true; },
          [](const auto&) {},
      },
      m);
}

void HostStream::pump(std::vector<Bytes>& out) {
  for (auto& m : files_.take_messages()) out.push_back(message(m));
  for (auto& e : files_.take_events()) {
    if (auto* r = std::get_if<transfer::TransferReceived>(&e)) {
      // The received file moves out of storage before the event is recorded, so files_received_
      // and transfer_events_ both see it.
      if (auto file = storage_->take(r->id)) files_received_.push_back(std::move(*file));
    }
    transfer_events_.push_back(std::move(e));
  }
}

std::vector<Bytes> HostStream::tick(uint64_t now_ns) {
  std::vector<Bytes> out;
  auto now = std::chrono::nanoseconds(now_ns);
  // File timers run only while a transfer is active, while clipboard resends are checked on every
  // tick.
  if (files_.active()) {
    transfer::file_transfer_tick(files_, now);
    pump(out);
  }
  for (auto& chunk : transfer::resend_pending_clipboard(clipboard_, now)) out.push_back(message(chunk));
  return out;
}

std::vector<Bytes> HostStream::next_frame(uint64_t now_ns) {
  if (!setup_) return {};
  // keyframe_wanted_ is cleared only when a keyframe actually comes, so a source that ignores the
  // request keeps being asked.
  EncodedFrame frame = source_(keyframe_wanted_);
  if (frame.keyframe) keyframe_wanted_ = false;
  // The id is used up even when cutting fails below.
  uint32_t id = next_frame_id_++;
  ++frames_sent_;
  // Counting from 1, ack_every 3 asks for acks on frames 3, 6, 9; 0 never asks.
  bool ack = options_.ack_every != 0 && frames_sent_ % options_.ack_every == 0;
  if (frame.keyframe) keyframes_sent_.push_back(id);
  proto::FrameFacts facts{id, frame.keyframe, host_time(now_ns), ack, std::nullopt, frame.layered};
  auto cut = fixtures::cut_frame(facts, frame.payload,
                                 fixtures::CutOptions{options_.fragment_size, 0, options_.parity_groups});
  // A failed cut (fragment size 0 or too many fragments) sends nothing and stores no history.
  if (!cut) return {};
  auto fragments = cut->all();
  std::vector<Bytes> out;
  out.reserve(fragments.size());
  for (const auto& f : fragments) out.push_back(message(f));
  last_frame_ = fragments;
  history_[id] = std::move(fragments);
  history_order_.push_back(id);
  // Oldest frames leave first; with history 0 none are kept and every NACK goes unanswered, though
  // last_frame_ still holds the fragments.
  while (history_order_.size() > options_.history) {
    history_.erase(history_order_.front());
    history_order_.pop_front();
  }
  return out;
}

// The pointer stays valid until that frame leaves history.
const std::vector<proto::VideoFragment>* HostStream::frame_fragments(uint32_t frame_id) const {
  auto it = history_.find(frame_id);
  return it == history_.end() ? nullptr : &it->second;
}

// Pre-increment: the first packet carries sequence 1.
Bytes HostStream::opus(Bytes packet) { return message(proto::OpusPacket{++opus_sequence_, std::move(packet)}); }

Bytes HostStream::cursor_update(uint32_t cursor_id, uint16_t x, uint16_t y, bool visible, bool with_sequence) {
  proto::CursorUpdate update{cursor_id, x, y, visible, {}};
  // The update carries the last applied input id, and its own sequence starts at 1.
  if (with_sequence) update.applied = proto::CursorApplied{input_applied_.value_or(0), ++cursor_sequence_};
  return message(update);
}

void HostStream::set_cursor_image(uint32_t cursor_id, Bytes png, uint16_t hotspot_x, uint16_t hotspot_y) {
  cursors_[cursor_id] = CursorPicture{std::move(png), hotspot_x, hotspot_y};
}

std::vector<Bytes> HostStream::cursor_chunks(uint32_t cursor_id) {
  auto it = cursors_.find(cursor_id);
  if (it == cursors_.end()) return {};
  const CursorPicture& c = it->second;
  // Ceiling division with a floor of one chunk: 2500 bytes give chunks of 1000, 1000 and 500, and
  // an empty picture still sends one empty chunk.
  std::size_t count = std::max<std::size_t>(1, (c.png.size() + kCursorChunkBytes - 1) / kCursorChunkBytes);
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t from = std::min(c.png.size(), i * kCursorChunkBytes);
    std::size_t to = std::min(c.png.size(), from + kCursorChunkBytes);
    proto::CursorChunk chunk{cursor_id, c.hotspot_x, c.hotspot_y, static_cast<uint8_t>(i),
                             static_cast<uint8_t>(count),
                             Bytes(c.png.begin() + static_cast<std::ptrdiff_t>(from),
                                   c.png.begin() + static_cast<std::ptrdiff_t>(to))};
    out.push_back(message(chunk));
  }
  return out;
}

std::vector<Bytes> HostStream::clipboard_text(std::string_view text, uint64_t now_ns) {
  std::vector<Bytes> out;
  for (auto& chunk : transfer::push_local_clipboard(clipboard_, text, std::chrono::nanoseconds(now_ns))) {
    out.push_back(message(chunk));
  }
  return out;
}

std::vector<Bytes> HostStream::send_file(std::string name, Bytes bytes, uint8_t kind, uint64_t now_ns) {
  class Source final : public transfer::FileSource {
   public:
    explicit Source(Bytes b) : b_(std::move(b)) {}
    std::optional<std::vector<uint8_t>> read_at(uint64_t offset, std::size_t length) override {
      // Written as a subtraction so offset + length cannot overflow; any read past the end fails.
      if (offset > b_.size() || b_.size() - offset < length) return std::nullopt;
      return std::vector<uint8_t>(b_.begin() + static_cast<std::ptrdiff_t>(offset),
                                  b_.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    void close() override {}

   private:
    Bytes b_;
  };
  // The size is taken before the bytes move into the source.
  uint64_t size = bytes.size();
  transfer::file_transfer_offer(files_, std::move(name), std::make_unique<Source>(std::move(bytes)), size, kind,
                                std::chrono::nanoseconds(now_ns));
  std::vector<Bytes> out;
  // pump collects the offer messages the library queued.
  pump(out);
  return out;
}

}  // namespace vt::selka_host
