#include "vt/rfb/client.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "vt/base/channel.h"
#include "vt/base/thread.h"
#include "vt/net/resolve.h"
#include "vt/net/tcp_connect.h"
#include "vt/rfb/messages.h"

namespace vt::rfb {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Receive buffers: the handshake reads at most 64 KiB at a time, the reader 1 MiB.
constexpr std::size_t kHandshakeBuffer = 64 * 1024;
constexpr std::size_t kReaderBuffer = 1024 * 1024;
// The reader feeds what it received in slices of at most this much.
constexpr std::size_t kFeedSlice = 64 * 1024;
// Once connected the reader waits without a limit while nothing waits to be sent.
constexpr milliseconds kNoLimit{-1};
// While bytes wait for the socket, input that would make them more than this is dropped.
constexpr std::size_t kPendingCap = 1024 * 1024;
// Protocol replies waiting beyond this end the connection.
constexpr std::size_t kPendingLimit = 64 * 1024 * 1024;
// How often the connect race and the connect threads look at a stop request.
constexpr milliseconds kStopPoll{20};

using vt::net::PollItem;
using vt::net::SocketError;

bool would_block(const std::error_code& err) { return err == SocketError::WouldBlock || err == SocketError::TimedOut; }

milliseconds ceil_ms(Clock::duration d) {
  auto ms = std::chrono::ceil<milliseconds>(d);
  return ms < milliseconds{0} ? milliseconds{0} : ms;
}

// Sends all bytes on the non-blocking socket before `deadline`; a stop
// request (which shuts the socket down) makes the send fail at once.
std::error_code write_all(Socket& socket, std::span<const uint8_t> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    auto n = socket.send(bytes);
    if (n) {
      bytes = bytes.subspan(*n);
      continue;
    }
    if (n.error() == SocketError::Interrupted) continue;
    if (n.error() != SocketError::WouldBlock) return n.error();
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return vt::net::system_socket_error(SocketError::TimedOut);
    PollItem p{.socket = socket.get(), .want_write = true};
    auto polled = vt::net::poll_sockets(std::span(&p, 1), std::max(ceil_ms(left), milliseconds{1}));
    if (!polled && polled.error() != SocketError::Interrupted) return polled.error();
  }
  return {};
}

// ---- the connection race ------------------------------------------------------------------------

struct ConnectResult {
  std::size_t index = 0;
  std::expected<Socket, RfbConnectError> socket;
};

// Body of a "vt-rfb-connect-{i}" thread.
// `give_up` is requested when the caller stops the attempt or `connect` has
// stopped listening.
void connect_thread(HostPort target, Clock::time_point deadline, std::size_t index,
                    vt::base::Sender<ConnectResult> results, std::stop_token give_up) {
  auto peers = vt::net::resolve_host(target.host, target.port);
  if (!peers || peers->empty()) {
    results.send(ConnectResult{index, std::unexpected(RfbConnectError(RfbConnectError::AddressNotFound{}))});
    return;
  }
  RfbConnectError last = RfbConnectError::NotResponding{};
  for (const auto& peer : *peers) {
    if (Clock::now() >= deadline || give_up.stop_requested()) break;
    auto s = vt::net::connect_tcp(peer, deadline, give_up);
    if (s) {
      // A refused send (connect stopped listening) drops the socket, which closes it.
      results.send(ConnectResult{index, std::move(*s)});
      return;
    }
    last = connect_error_from_io(s.error());
  }
  results.send(ConnectResult{index, std::unexpected(std::move(last))});
}

// ---- the handshake --------------------------------------------------------------------------------

// Runs on the non-blocking socket; each wait for the server ends at the
// deadline or when `wake` is notified.
std::expected<void, RfbError> run_handshake(Socket& socket, const vt::net::Wake& wake, RfbSession& session,
                                            milliseconds timeout, std::stop_token stop) {
  // A stop request shuts the socket down and wakes the wait.
  std::stop_callback on_stop(stop, [&socket, &wake] {
    socket.shutdown();
    wake.notify();
  });
  auto deadline = Clock::now() + timeout;
  std::vector<uint8_t> buf(kHandshakeBuffer);
  while (true) {
    if (stop.stop_requested()) return std::unexpected(RfbError::Closed{});
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(RfbError::ConnectFailed{RfbConnectError::NotResponding{}});
    PollItem p[2] = {{.socket = socket.get(), .want_read = true}, {.socket = wake.pollable(), .want_read = true}};
    auto polled = vt::net::poll_sockets(p, std::max(ceil_ms(left), milliseconds{1}));
    if (!polled && polled.error() != SocketError::Interrupted) return std::unexpected(rfb_error_from_io(polled.error()));
    if (!polled || !(p[0].readable || p[0].failed)) continue;
    auto n = socket.receive(buf);
    if (!n) {
      const auto e = n.error();
      if (e == SocketError::Interrupted || e == SocketError::WouldBlock) continue;
      if (stop.stop_requested()) return std::unexpected(RfbError::Closed{});
      if (e == SocketError::Shutdown) return std::unexpected(RfbError::Closed{});
      return std::unexpected(rfb_error_from_io(e));
    }
    if (*n == 0) return std::unexpected(RfbError::Closed{});
    auto fed = session.feed(std::span<const uint8_t>(buf.data(), *n));
    auto out = session.take_output();
    if (!out.empty()) {
      if (auto e = write_all(socket, out, deadline)) {
        if (stop.stop_requested()) return std::unexpected(RfbError::Closed{});
        return std::unexpected(rfb_error_from_io(e));
      }
    }
    if (!fed) return std::unexpected(fed.error());
    if (session.server_info()) return {};
  }
}

// `Connected` is dropped: the client's `info` carries it.
std::optional<RfbEvent> convert(RfbSessionEvent&& ev) {
  return std::visit(
      [](auto&& e) -> std::optional<RfbEvent> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RfbSessionEvent::Connected>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, RfbSessionEvent::FramebufferUpdated>) {
          return RfbEvent::FramebufferUpdated{e.update};
        } else if constexpr (std::is_same_v<T, RfbSessionEvent::Resized>) {
          return RfbEvent::Resized{std::move(e.screens)};
        } else if constexpr (std::is_same_v<T, RfbSessionEvent::Cursor>) {
          return RfbEvent::Cursor{std::move(e.cursor)};
        } else if constexpr (std::is_same_v<T, RfbSessionEvent::Clipboard>) {
          return RfbEvent::Clipboard{std::move(e.text)};
        } else {
          return RfbEvent::Bell{};
        }
      },
      std::move(ev.value));
}

void drain_events(RfbSession& session, std::vector<RfbEvent>& out) {
  while (auto ev = session.pop_event()) {
    if (auto c = convert(std::move(*ev))) out.push_back(std::move(*c));
  }
}

bool is_pointer_event(std::span<const uint8_t> m) { return m.size() == 6 && m[0] == msg::pointer_event; }
bool is_key_event(std::span<const uint8_t> m) { return m.size() == 8 && m[0] == msg::key_event; }

// What a flush writes: what the protocol needs is always queued; input may be
// dropped while the server does not read.
enum class Output : uint8_t { Protocol, Input };

// Notes one input message in the held-input state: `queued` when it went into
// `pending`, else it was dropped.
void note_input(RfbShared::HeldInput& held, std::span<const uint8_t> m, bool queued) {
  if (is_key_event(m)) {
    const uint32_t keysym = (uint32_t{m[4]} << 24) | (uint32_t{m[5]} << 16) | (uint32_t{m[6]} << 8) | m[7];
    const bool down = m[1] != 0;
    auto apply = [&](std::vector<uint32_t>& keys) {
      auto it = std::find(keys.begin(), keys.end(), keysym);
      if (down && it == keys.end()) keys.push_back(keysym);
      if (!down && it != keys.end()) keys.erase(it);
    };
    apply(held.keys_wanted);
    if (queued) apply(held.keys_sent);
  } else if (is_pointer_event(m)) {
    held.buttons_wanted = m[1];
    held.x = static_cast<uint16_t>((m[2] << 8) | m[3]);
    held.y = static_cast<uint16_t>((m[4] << 8) | m[5]);
    if (queued) held.buttons_sent = m[1];
    held.pointer_dropped = !queued;
  }
  if (!queued) held.dropped = true;
}

// Once the bytes waiting after a drop of input have all gone out: queues the
// releases of the keys and buttons the server still holds down but the owner
// has let go (a dropped release must never leave a key stuck), and the
// owner's last pointer position if it was dropped. Presses that were dropped
// are not sent late. Called with the write lock held and `pending` empty.
void queue_releases(RfbShared& shared) {
  auto& held = shared.input;
  if (!held.dropped) return;
  held.dropped = false;
  Bytes out;
  for (auto it = held.keys_sent.begin(); it != held.keys_sent.end();) {
    if (std::find(held.keys_wanted.begin(), held.keys_wanted.end(), *it) == held.keys_wanted.end()) {
      put_key_event(out, *it, false);
      it = held.keys_sent.erase(it);
    } else {
      ++it;
    }
  }
  const auto buttons = static_cast<uint8_t>(held.buttons_sent & held.buttons_wanted);
  if (buttons != held.buttons_sent || held.pointer_dropped) {
    put_pointer_event(out, buttons, held.x, held.y);
    held.buttons_sent = buttons;
    held.pointer_dropped = false;
  }
  if (out.empty()) return;
  shared.pending = std::move(out);
  shared.pending_pointer.reset();
  shared.pending_since = Clock::now();
}

// Sends what waits in `pending` as far as the socket takes it without waiting
// (and, after a drop of input, the releases once it has drained). Called with
// the write lock held.
std::error_code send_pending(RfbShared& shared) {
  for (int round = 0; round < 2; ++round) {
    std::size_t sent = 0;
    std::error_code failure;
    while (sent < shared.pending.size()) {
      auto n = shared.writer.send(std::span(shared.pending).subspan(sent));
      if (n) {
        sent += *n;
        continue;
      }
      if (n.error() == SocketError::Interrupted) continue;
      if (n.error() != SocketError::WouldBlock) failure = n.error();
      break;
    }
    // The write time-out counts from the last byte the server took.
    if (sent > 0) shared.pending_since = Clock::now();
    shared.pending.erase(shared.pending.begin(), shared.pending.begin() + static_cast<std::ptrdiff_t>(sent));
    if (shared.pending_pointer) {
      if (*shared.pending_pointer >= sent) {
        *shared.pending_pointer -= sent;
      } else {
        shared.pending_pointer.reset();
      }
    }
    std::erase_if(shared.pending_requests, [sent](std::size_t at) { return at < sent; });
    for (std::size_t& at : shared.pending_requests) at -= sent;
    if (failure || !shared.pending.empty()) return failure;
    shared.protocol_waiting = 0;
    queue_releases(shared);
    if (shared.pending.empty()) break;
  }
  return {};
}

// The size of the protocol message at the start of `m` (all of `m` when it
// is none the session writes once connected).
std::size_t message_size(std::span<const uint8_t> m) {
  std::size_t n = m.size();
  switch (m[0]) {
    case msg::framebuffer_update_request:
    case msg::enable_continuous_updates:
      n = 10;
      break;
    case msg::client_fence:
      n = m.size() >= 9 ? 9 + std::size_t{m[8]} : m.size();
      break;
    default:
      break;
  }
  return std::min(n, m.size());
}

// Appends what the protocol needs to `pending`, but no update request that
// is the same as one still waiting unsent there. Called with the write lock held.
void queue_protocol(RfbShared& shared, std::span<const uint8_t> out) {
  for (std::size_t at = 0; at < out.size();) {
    const auto m = out.subspan(at, message_size(out.subspan(at)));
    at += m.size();
    if (m[0] == msg::framebuffer_update_request) {
      const bool waiting = std::any_of(shared.pending_requests.begin(), shared.pending_requests.end(), [&](auto off) {
        return std::equal(m.begin(), m.end(), shared.pending.begin() + static_cast<std::ptrdiff_t>(off));
      });
      if (waiting) continue;
      shared.pending_requests.push_back(shared.pending.size());
    }
    shared.pending.insert(shared.pending.end(), m.begin(), m.end());
    shared.protocol_waiting += m.size();
  }
}

// Writes what the session queued, as far as the socket takes it now; the rest
// waits in `pending` for the reader. Called with the session lock held
// (`session_lock`); releases it. Never waits for the server.
std::expected<void, RfbError> flush(RfbShared& shared, std::unique_lock<std::mutex>& session_lock, Output kind) {
  Bytes out = shared.session->take_output();
  if (out.empty()) {
    session_lock.unlock();
    return {};
  }
  std::unique_lock write_lock(shared.write_mutex);
  session_lock.unlock();
  const bool waiting = !shared.pending.empty();
  const bool input = kind == Output::Input;
  if (input && waiting && is_pointer_event(out) && shared.pending_pointer &&
      shared.pending[*shared.pending_pointer + 1] == out[1]) {
    // The newest position replaces one the server has not taken yet.
    std::copy(out.begin(), out.end(), shared.pending.begin() + static_cast<std::ptrdiff_t>(*shared.pending_pointer));
    note_input(shared.input, out, true);
  } else if (input && waiting && shared.pending.size() + out.size() > kPendingCap) {
    note_input(shared.input, out, false);  // the server takes nothing: drop rather than pile up
    return {};
  } else if (input) {
    shared.pending_pointer = is_pointer_event(out) ? std::optional(shared.pending.size()) : std::nullopt;
    shared.pending.insert(shared.pending.end(), out.begin(), out.end());
    note_input(shared.input, out, true);
  } else {
    const std::size_t before = shared.pending.size();
    queue_protocol(shared, out);
    if (shared.pending.size() != before) shared.pending_pointer.reset();
  }
  if (!waiting) shared.pending_since = Clock::now();
  if (waiting) return {};  // the reader sends it as the socket drains
  if (auto e = send_pending(shared)) return std::unexpected(RfbError::ConnectFailed{connect_error_from_io(e)});
  if (!shared.pending.empty()) shared.wake.notify();
  return {};
}

// ---- the reader thread ------------------------------------------------------------------------------

struct StatsAccumulator {
  Clock::time_point last;
  uint64_t base_count = 0;
  uint64_t bytes = 0;
  Clock::duration feed_time{};
  std::vector<int32_t> encodings;
};

// Called with the session lock held.
std::optional<RfbStats> maybe_stats(RfbSession& session, StatsAccumulator& acc) {
  auto now = Clock::now();
  uint64_t count = session.update_counter();
  if (count <= acc.base_count || now - acc.last < std::chrono::seconds(1)) return std::nullopt;
  RfbStats st;
  {
    auto fb = session.framebuffer()->lock();
    st.width = fb->width();
    st.height = fb->height();
  }
  auto seen = session.take_encodings_seen();
  acc.encodings.insert(acc.encodings.end(), seen.begin(), seen.end());
  std::sort(acc.encodings.begin(), acc.encodings.end());
  acc.encodings.erase(std::unique(acc.encodings.begin(), acc.encodings.end()), acc.encodings.end());
  st.encodings_seen = encoding_names(acc.encodings);
  acc.encodings.clear();
  double elapsed = std::chrono::duration<double>(now - acc.last).count();
  double n = static_cast<double>(count - acc.base_count);
  st.updates_per_second = n / elapsed;
  st.mbit_per_second = static_cast<double>(acc.bytes) * 8.0 / elapsed / 1'000'000.0;
  st.decode_ms = std::chrono::duration<double>(acc.feed_time).count() * 1000.0 / n;
  st.sixteen_bit = session.sixteen_bit();
  st.continuous_updates = session.continuous_updates();
  acc.last = now;
  acc.base_count = count;
  acc.bytes = 0;
  acc.feed_time = {};
  return st;
}

enum class InputWait : uint8_t { No, Yes };

// Adds the owner's input to the queue; a pointer move merges into the
// pointer event at the end of the queue when the buttons are the same, a
// region change replaces one waiting. Whether the queue is now at its cap.
bool enqueue(RfbShared& shared, RfbShared::QueuedInput entry) {
  using Pointer = RfbShared::QueuedInput::Pointer;
  using Region = RfbShared::QueuedInput::Region;
  std::lock_guard lock(shared.input_mutex);
  auto& queue = shared.input_queue;
  if (const auto* p = std::get_if<Pointer>(&entry.op); p && !queue.empty()) {
    auto* last = std::get_if<Pointer>(&queue.back().op);
    if (last && last->buttons == p->buttons) {
      *last = *p;
      return queue.size() >= RfbShared::kInputQueueCap;
    }
  }
  if (std::holds_alternative<Region>(entry.op)) {
    std::erase_if(queue, [](const RfbShared::QueuedInput& q) { return std::holds_alternative<Region>(q.op); });
  }
  queue.push_back(std::move(entry));
  return queue.size() >= RfbShared::kInputQueueCap;
}

// Runs one queued operation on the session; what it queued is input
// (droppable) or, for a region change, protocol.
Output run_input(RfbSession& session, RfbShared::QueuedInput& entry) {
  using Q = RfbShared::QueuedInput;
  return std::visit(
      [&](auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Q::Pointer>) {
          session.queue_pointer(op.x, op.y, op.buttons);
        } else if constexpr (std::is_same_v<T, Q::Key>) {
          session.queue_key(op.keysym, op.down);
        } else if constexpr (std::is_same_v<T, Q::Clipboard>) {
          session.queue_clipboard(op.text);
        } else {
          session.set_region(op.region);
          return Output::Protocol;  // asks for an update of the new region:
                                    // never dropped
        }
        return Output::Input;
      },
      entry.op);
}

// Applies the owner's queued input in order, each operation with its own
// flush (the held-input bookkeeping reads one message at a time). `No`: only
// while the session lock is free; `Yes`: waits for it (the reader, and an
// owner whose queue is full). False when input is left because the lock was
// taken: whoever holds it may already have looked at the queue, so the
// caller wakes the reader, which applies the queue at every wake-up.
bool apply_queued_input(RfbShared& shared, InputWait wait) {
  while (true) {
    {
      std::lock_guard lock(shared.input_mutex);
      if (shared.input_queue.empty()) return true;
    }
    std::unique_lock session_lock(shared.session_mutex, std::defer_lock);
    if (wait == InputWait::Yes) {
      session_lock.lock();
    } else if (!session_lock.try_lock()) {
      return false;
    }
    std::optional<RfbShared::QueuedInput> next;
    {
      std::lock_guard lock(shared.input_mutex);
      if (shared.input_queue.empty()) return true;
      next = std::move(shared.input_queue.front());
      shared.input_queue.pop_front();
    }
    if (shared.closed.load()) return true;
    const Output kind = run_input(*shared.session, *next);
    (void)flush(shared, session_lock, kind);
  }
}

// The "vt-rfb-reader" thread: receives, feeds the session, hands its events
// over and sends what waits for the socket. A step that ends the connection
// returns false (or nothing) and leaves the reason in `ending_`; none when
// the connection ends because the owner closed it.
class Reader {
 public:
  Reader(std::shared_ptr<RfbShared> shared, const RfbEventSink& emit) : shared_(std::move(shared)), emit_(emit) {}

  void run(std::vector<RfbEvent> early) {
    begin(std::move(early));
    while (auto woken = wait()) {
      // Input an owner queued while the session lock was taken (it woke us).
      apply_queued_input(*shared_, InputWait::Yes);
      if (woken->writable && !send_waiting()) break;
      if (!woken->readable) {
        if (shared_->closed.load()) break;
        continue;
      }
      auto received = receive();
      if (!received) break;
      if (!received->empty() && !feed(*received)) break;
    }
    finish();
  }

 private:
  struct Woken {
    bool readable = false;  // data, the server's close or a failure to read
    bool writable = false;  // room for bytes waiting to be sent
  };

  // Hands over the events that came with the handshake; the statistics
  // count from now.
  void begin(std::vector<RfbEvent> early) {
    for (auto& ev : early) emit_(std::move(ev));
    early = {};
    buf_.resize(kReaderBuffer);
    acc_.last = Clock::now();
    std::lock_guard lock(shared_->session_mutex);
    acc_.base_count = shared_->session->update_counter();
    if (shared_->on_first_hold) shared_->on_first_hold();
  }

  // Waits for data, for room to send bytes still waiting, or for a wake-up
  // (the owner's input, a close); while bytes wait, no longer than the write
  // time-out has left. Nothing once the connection has ended.
  std::optional<Woken> wait() {
    while (true) {
      bool waiting = false;
      milliseconds timeout = kNoLimit;
      {
        std::lock_guard lock(shared_->write_mutex);
        if (!shared_->pending.empty()) {
          auto left = shared_->pending_since + shared_->write_timeout - Clock::now();
          // Replies the server asks for faster than it reads them (fences)
          // are given up on well before they could fill the memory.
          if (left <= Clock::duration::zero() || shared_->protocol_waiting > kPendingLimit) {
            ending_ = RfbError::ConnectFailed{RfbConnectError::NotResponding{}};
            return std::nullopt;
          }
          waiting = true;
          timeout = std::max(ceil_ms(left), milliseconds{1});
        }
      }
      PollItem p[2] = {{.socket = shared_->writer.get(), .want_read = true, .want_write = waiting},
                       {.socket = shared_->wake.pollable(), .want_read = true}};
      auto polled = vt::net::poll_sockets(p, timeout);
      if (!polled) {
        if (polled.error() == SocketError::Interrupted) continue;
        ending_ = rfb_error_from_io(polled.error());
        return std::nullopt;
      }
      if (p[1].readable) shared_->wake.drain();
      return Woken{.readable = p[0].readable || p[0].failed, .writable = waiting && (p[0].writable || p[0].failed)};
    }
  }

  // Sends what waits in `pending` as far as the socket takes it.
  bool send_waiting() {
    std::lock_guard lock(shared_->write_mutex);
    if (auto e = send_pending(*shared_)) {
      ending_ = RfbError::ConnectFailed{connect_error_from_io(e)};
      return false;
    }
    return true;
  }

  // What one receive took (empty: nothing this time); nothing once the
  // connection has ended.
  std::optional<std::span<const uint8_t>> receive() {
    auto n = shared_->writer.receive(buf_);
    if (!n) {
      const auto err = n.error();
      if (err == SocketError::Interrupted || would_block(err)) {
        if (shared_->closed.load()) return std::nullopt;
        return std::span<const uint8_t>{};
      }
      ending_ = err == SocketError::Shutdown ? RfbError(RfbError::Closed{}) : rfb_error_from_io(err);
      return std::nullopt;
    }
    if (*n == 0) {
      ending_ = RfbError::Closed{};
      return std::nullopt;
    }
    return std::span<const uint8_t>(buf_.data(), *n);
  }

  // Feeds what was received in slices, each under its own hold of the
  // session lock, so that input and a close get in between even when one
  // receive holds thousands of tiny messages.
  bool feed(std::span<const uint8_t> received) {
    for (std::size_t off = 0; off < received.size(); off += kFeedSlice) {
      if (shared_->closed.load()) {
        ending_ = RfbError::Closed{};
        return false;
      }
      apply_queued_input(*shared_, InputWait::Yes);
      if (!feed_slice(received.subspan(off, std::min(kFeedSlice, received.size() - off)))) return false;
    }
    return true;
  }

  // One slice: fed, its events and statistics collected and the session's
  // output written under one hold of the session lock; the events are
  // handed over after it.
  bool feed_slice(std::span<const uint8_t> slice) {
    std::vector<RfbEvent> out;
    const auto t0 = Clock::now();
    std::unique_lock session_lock(shared_->session_mutex);
    // Counted as it is taken in: a receive can take longer to decode than a
    // statistics interval, and each interval reports its own bytes. A close
    // stops the feed between two steps, also inside a rectangle.
    acc_.bytes += slice.size();
    auto fed = shared_->session->feed(slice, &shared_->closed);
    acc_.feed_time += Clock::now() - t0;
    drain_events(*shared_->session, out);
    auto stats = maybe_stats(*shared_->session, acc_);
    auto flushed = flush(*shared_, session_lock, Output::Protocol);
    hand_over(std::move(out), std::move(stats));
    if (!fed) {
      ending_ = fed.error();
    } else if (!flushed) {
      ending_ = flushed.error();
    }
    return !ending_;
  }

  // With no lock held. After a close, thousands of small messages of one
  // slice (a bell flood) are not handed over one by one.
  void hand_over(std::vector<RfbEvent> events, std::optional<RfbStats> stats) {
    for (auto& ev : events) {
      if (shared_->closed.load()) break;
      emit_(std::move(ev));
    }
    if (stats) emit_(RfbEvent::Stats{std::move(*stats)});
  }

  // Marks the connection closed, shuts the socket down, lets go of the
  // shared state and sends the last event.
  void finish() {
    const bool owner_closed = shared_->closed.exchange(true);
    shared_->writer.shutdown();
    buf_ = {};
    shared_.reset();
    emit_(RfbEvent::Disconnected{owner_closed ? std::nullopt : std::move(ending_)});
  }

  std::shared_ptr<RfbShared> shared_;
  const RfbEventSink& emit_;
  std::vector<uint8_t> buf_;
  StatsAccumulator acc_;
  std::optional<RfbError> ending_;
};

}  // namespace

RfbShared::RfbShared(Socket w, std::unique_ptr<RfbSession> s, vt::net::Wake wake_fd, milliseconds timeout)
    : writer(std::move(w)), wake(std::move(wake_fd)), write_timeout(timeout), session(std::move(s)) {}

// ---- RfbClient ------------------------------------------------------------------------------------------

std::expected<RfbClient, RfbError> RfbClient::connect(const RfbConfig& config, RfbEventSink sink,
                                                     std::stop_token stop) {
  if (config.addresses.empty()) return std::unexpected(RfbError::ConnectFailed{RfbConnectError::AddressNotFound{}});
  auto deadline = Clock::now() + config.connect_timeout;

  auto [results_tx, results] = vt::base::channel<ConnectResult>();
  // Connect threads still running once this function returns, or once the
  // caller stops the attempt, are told through `abandon`.
  struct Abandon {
    std::stop_source source;
    ~Abandon() { source.request_stop(); }
  } abandon;
  std::stop_callback forward_stop(stop, [&abandon] { abandon.source.request_stop(); });

  for (std::size_t i = 0; i < config.addresses.size(); ++i) {
    try {
      vt::base::spawn_detached(fmt::format("vt-rfb-connect-{}", i),
                               [target = config.addresses[i], deadline, i, tx = results_tx,
                                give_up = abandon.source.get_token()] {
                                 connect_thread(target, deadline, i, tx, give_up);
                               });
    } catch (const std::system_error& e) {
      return std::unexpected(rfb_error_from_spawn(e.code()));
    }
  }
  results_tx = {};

  RfbConnectError last = RfbConnectError::NotResponding{};
  std::size_t outstanding = config.addresses.size();
  std::optional<ConnectResult> winner;
  while (!winner) {
    if (stop.stop_requested()) return std::unexpected(RfbError::Closed{});
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return std::unexpected(RfbError::ConnectFailed{RfbConnectError::NotResponding{}});
    }
    auto r = results.recv_timeout(std::min<Clock::duration>(left, kStopPoll));
    // A connect thread that gave up because of the stop must not be reported as a failure.
    if (stop.stop_requested()) return std::unexpected(RfbError::Closed{});
    if (!r) {
      if (r.error() == vt::base::RecvError::Disconnected) return std::unexpected(RfbError::ConnectFailed{last});
      continue;
    }
    if (r->socket) {
      winner = std::move(*r);
    } else {
      last = r->socket.error();
      if (--outstanding == 0) return std::unexpected(RfbError::ConnectFailed{last});
    }
  }
  results = {};

  Socket socket = std::move(*winner->socket);
  std::size_t index = winner->index;
  (void)socket.set_no_delay(true);
  // Never blocking from here on: every wait is a poll that a wake-up or a
  // shutdown ends.
  if (auto e = socket.set_nonblocking(true)) return std::unexpected(rfb_error_from_io(e));
  auto wake = vt::net::Wake::open();
  if (!wake) return std::unexpected(rfb_error_from_io(wake.error()));

  RfbSessionSettings settings;
  settings.username = config.username;
  settings.password = config.password;
  settings.encodings = config.encodings;
  settings.shared = config.shared;
  settings.sixteen_bit = config.quality_for(index) == 1;
  auto session = std::make_unique<RfbSession>(std::move(settings));

  if (auto hs = run_handshake(socket, *wake, *session, config.handshake_timeout, stop); !hs) {
    return std::unexpected(hs.error());
  }

  RfbClient client;
  client.info = *session->server_info();
  std::vector<RfbEvent> early;
  drain_events(*session, early);
  client.local_address = socket.local_address();
  client.peer_address = socket.peer_address();
  client.framebuffer = session->framebuffer();
  client.shared =
      std::make_shared<RfbShared>(std::move(socket), std::move(session), std::move(*wake), config.write_timeout);
  client.address_index = index;
  client.early_ = std::move(early);
  client.sink_ = std::move(sink);
  return client;
}

std::expected<void, RfbError> RfbClient::start() {
  if (reader_ || !sink_ || !shared) return {};
  try {
    reader_ = vt::base::spawn_named("vt-rfb-reader", [shared = shared, early = std::move(early_),
                                                       sink = std::move(sink_)]() mutable {
      Reader(std::move(shared), sink).run(std::move(early));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(rfb_error_from_spawn(e.code()));
  }
  sink_ = nullptr;
  early_.clear();
  return {};
}

RfbClient::RfbClient(RfbClient&& other) noexcept
    : info(std::move(other.info)),
      local_address(std::move(other.local_address)),
      peer_address(std::move(other.peer_address)),
      shared(std::move(other.shared)),
      framebuffer(std::move(other.framebuffer)),
      address_index(other.address_index),
      reader_(std::move(other.reader_)),
      sink_(std::move(other.sink_)),
      early_(std::move(other.early_)) {
  other.reader_.reset();
}

RfbClient& RfbClient::operator=(RfbClient&& other) noexcept {
  if (this != &other) {
    close();
    info = std::move(other.info);
    local_address = std::move(other.local_address);
    peer_address = std::move(other.peer_address);
    shared = std::move(other.shared);
    framebuffer = std::move(other.framebuffer);
    address_index = other.address_index;
    reader_ = std::move(other.reader_);
    other.reader_.reset();
    sink_ = std::move(other.sink_);
    early_ = std::move(other.early_);
  }
  return *this;
}

RfbClient::~RfbClient() { close(); }

void RfbClient::input(RfbShared::QueuedInput entry) {
  if (!shared || shared->closed.load()) return;
  const bool full = enqueue(*shared, std::move(entry));
  // Never behind a decode unless the queue is full: while the session lock
  // is taken, the reader applies the queue once woken.
  if (!apply_queued_input(*shared, full ? InputWait::Yes : InputWait::No)) shared->wake.notify();
}

void RfbClient::send_pointer(uint32_t x, uint32_t y, uint8_t buttons) {
  input({RfbShared::QueuedInput::Pointer{static_cast<int32_t>(x), static_cast<int32_t>(y), buttons}});
}

void RfbClient::send_key(uint32_t keysym, bool down) { input({RfbShared::QueuedInput::Key{keysym, down}}); }

void RfbClient::send_clipboard(std::string_view text) { input({RfbShared::QueuedInput::Clipboard{std::string(text)}}); }

void RfbClient::set_region(std::optional<PixelRect> region) { input({RfbShared::QueuedInput::Region{region}}); }

void RfbClient::interrupt() {
  // No lock: the shut-down socket and the wake-up end the reader's wait at
  // once, whatever it waits for, and the flag stops a feed in progress.
  if (shared && !shared->closed.exchange(true)) {
    shared->writer.shutdown();
    shared->wake.notify();
  }
}

void RfbClient::close() {
  interrupt();
  if (reader_) {
    if (reader_->joinable()) reader_->join();
    reader_.reset();
  }
}

}  // namespace vt::rfb
