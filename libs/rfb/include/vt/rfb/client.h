#pragma once
// `RfbClient`: one RFB connection over TCP around the passive `RfbSession`.
//
// `RfbClient::connect` races one TCP connection per candidate address (one
// "vt-rfb-connect-{i}" thread each) under one deadline, then runs the
// handshake on the caller's thread until ServerInit has been processed. From
// then on the "vt-rfb-reader" thread (started by `start`) feeds every received
// byte to the session, hands its events (and a `Stats` record at most once a
// second) to the owner's sink, and writes whatever the session queued. The
// owner sends pointer, key, clipboard and region-of-interest input from its
// own thread; each call queues a message in the session and writes it at
// once, or, while the reader holds the session, leaves it in a short queue
// the reader applies as soon as it can (`RfbShared::input_queue`). `close`
// (or the destructor) shuts the socket down, stops a decode in progress and
// joins the reader.
//
// Writing never waits for the server: whatever the socket does not take at once
// stays in `RfbShared::pending`, and the reader sends it as the socket drains.
// What the protocol needs (update requests, fence replies, continuous-update
// control, region changes) is always queued. Input is not: while bytes wait, a
// new pointer position replaces one still waiting, and other input beyond
// 1 MiB of waiting bytes is dropped; once the waiting bytes have drained after
// such a drop, the keys and buttons the server still holds down but the owner
// has released are released. A server that takes no byte for
// `RfbConfig::write_timeout` while bytes wait ends the connection. So neither
// the owner's input nor `close` is ever held up by a server that stopped
// reading, and a server that pauses never loses the request for its next update.
// An update request the same as one still waiting unsent is not queued again,
// so a server that floods updates without reading makes nothing pile up.
//
// Threads: the owner's thread (connect, input, close) and the reader. The
// locks and the order they are taken in: at `RfbShared` below. The reader
// waits without a time limit while nothing is to be sent: a close wakes it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vt/net/socket.h"
#include "vt/net/socket_address.h"
#include "vt/rfb/config.h"
#include "vt/rfb/error.h"
#include "vt/rfb/events.h"
#include "vt/rfb/framebuffer.h"
#include "vt/rfb/session.h"

namespace vt::rfb {

using Socket = vt::net::Socket;
using vt::net::SocketAddress;

// What the reader thread and the owner's operations share.
//
// The locks of a connection and of the VNC session around it, in the one
// order every thread takes them (a thread holding one takes only locks
// further along its arrow):
//
//   `VncLink::mutex` (vnc_session.cpp: the window's session and its client)
//     -> `session_mutex`
//          -> `input_mutex` | `write_mutex` | the `Framebuffer` lock
//   the `VncShared` lock -> the `Framebuffer` lock
//
// The three locks under the session lock are never held two at a time. The
// write lock is taken before the session lock is let go, so that output
// leaves in the order the session queued it. The `VncShared` lock and the
// session lock are never held together. The lock of the window's event
// queue (`VncEventQueue`) is a leaf: nothing is taken under it. No lock is
// held while waiting on the socket; the reader holds none while it hands an
// event over. `close` takes no lock: it shuts the socket down and wakes the
// reader.
struct RfbShared {
  RfbShared(Socket writer, std::unique_ptr<RfbSession> session, vt::net::Wake wake,
            std::chrono::milliseconds write_timeout);

  // Every write to the server happens under it; never held while waiting.
  std::mutex write_mutex;
  Socket writer;  // the socket of the winning connect (non-blocking); the reader receives on it too
  // Under `write_mutex`: bytes the socket has not taken yet, since when they
  // wait, and where a pointer event still waiting at their end starts.
  std::vector<uint8_t> pending;
  std::chrono::steady_clock::time_point pending_since;  // since when the server took no byte of it
  std::optional<std::size_t> pending_pointer;
  // Under `write_mutex`: where the update requests not yet begun to be sent
  // start in `pending` (the same request again would add nothing).
  std::vector<std::size_t> pending_requests;
  // Under `write_mutex`: bytes of protocol messages queued since `pending`
  // was last empty (a server that asks for replies faster than it reads them
  // is given up on well before they fill the memory).
  std::size_t protocol_waiting = 0;
  // Under `write_mutex`: the input state the server was sent (queued in
  // `pending` counts as sent) beside the one the owner last asked for, and
  // whether input was dropped since `pending` last drained.
  struct HeldInput {
    std::vector<uint32_t> keys_sent;    // keysyms whose press went out without a release after it
    std::vector<uint32_t> keys_wanted;  // keysyms the owner holds down
    uint8_t buttons_sent = 0;
    uint8_t buttons_wanted = 0;
    uint16_t x = 0, y = 0;  // the owner's last pointer position
    bool pointer_dropped = false;
    bool dropped = false;
  } input;
  vt::net::Wake wake;  // makes the reader look at `pending` (and at `closed`)
  std::chrono::milliseconds write_timeout;
  std::mutex session_mutex;  // every call into the session happens under it
  std::unique_ptr<RfbSession> session;
  std::atomic<bool> closed{false};  // set once, by whichever side ends first
  // The owner's input, in order, for whoever takes the session lock next:
  // the owner when the lock is free; else the reader, which an owner that
  // finds the lock taken wakes, and which applies the queue at every wake-up
  // and before every slice it feeds. The owner never waits for a decode.
  struct QueuedInput {
    struct Pointer {
      int32_t x = 0;
      int32_t y = 0;
      uint8_t buttons = 0;
    };
    struct Key {
      uint32_t keysym = 0;
      bool down = false;
    };
    struct Clipboard {
      std::string text;
    };
    struct Region {
      std::optional<PixelRect> region;
    };
    std::variant<Pointer, Key, Clipboard, Region> op;
  };
  // Bounded: a pointer move with the same buttons as the pointer event at
  // the end of the queue replaces it, a region change replaces one waiting,
  // and an owner that finds `kInputQueueCap` entries waiting applies them
  // itself (waiting for the lock) rather than queue more.
  static constexpr std::size_t kInputQueueCap = 256;
  std::mutex input_mutex;
  std::deque<QueuedInput> input_queue;  // under `input_mutex`
  // Test seam: when set, the reader runs it inside its first hold of the
  // session lock (so a test can hold that window open). Set before `start`.
  std::function<void()> on_first_hold;
};

// Takes the client's events on the reader thread, in order (the last is
// `Disconnected`), with no lock of the client held.
using RfbEventSink = std::function<void(RfbEvent)>;

class RfbClient {
 public:
  // Connects to the first address that answers and signs in. Blocks until
  // ServerInit has been processed or the attempt failed: the connection race
  // is bounded by `connect_timeout`, the handshake's receives by
  // `handshake_timeout`. A stop request on `stop` ends the attempt at once
  // (within a few milliseconds) with `RfbError::Closed`; the connect threads
  // still running notice it and end by themselves.
  // The reader starts only at `start`, so that the owner can publish the
  // connection before the first event; it then hands every event (first
  // those that came with the handshake) to `sink`.
  static std::expected<RfbClient, RfbError> connect(const RfbConfig& config, RfbEventSink sink,
                                                    std::stop_token stop = {});
  // Starts the reader; once only (later calls do nothing).
  std::expected<void, RfbError> start();

  RfbClient(RfbClient&& other) noexcept;
  RfbClient& operator=(RfbClient&& other) noexcept;
  RfbClient(const RfbClient&) = delete;
  RfbClient& operator=(const RfbClient&) = delete;
  // Closes the connection and joins the reader.
  ~RfbClient();

  // x and y are read as signed numbers and clamped to the screen by the session.
  void send_pointer(uint32_t x, uint32_t y, uint8_t buttons);
  void send_key(uint32_t keysym, bool down);
  // UTF-8 text; it goes out as Latin-1 ('?' for other characters).
  void send_clipboard(std::string_view text);
  // The region of interest; absent means the whole screen.
  void set_region(std::optional<PixelRect> region);
  // Ends the connection and joins the reader thread; safe to call again.
  void close();
  // Ends the connection without waiting for the reader: it stops within one
  // decoding step, whatever it was doing. Any thread may call it; `close` (or
  // the destructor) still joins the reader.
  void interrupt();

  RfbServerInfo info;
  std::optional<SocketAddress> local_address;
  std::optional<SocketAddress> peer_address;
  std::shared_ptr<RfbShared> shared;
  SharedFramebuffer framebuffer;
  std::size_t address_index = 0;

 private:
  RfbClient() = default;
  // Queues the input and applies the queue if the session lock is free;
  // pointer, key and clipboard output may be dropped while the server does
  // not read, a region change never is.
  void input(RfbShared::QueuedInput entry);

  std::optional<std::jthread> reader_;
  RfbEventSink sink_;             // set until `start` hands it to the reader
  std::vector<RfbEvent> early_;  // events of the handshake, for the sink
};

}  // namespace vt::rfb
