#pragma once
// A VNC session of the window: one `RfbClient` and the state it shares with
// the window's view and renderer.
//
// No thread of its own relays anything. A short-lived "vantrel-vnc" thread
// makes the connection (bounded by the connect and handshake time-outs) and
// ends once the session is up. From then on the client's reader thread
// publishes what arrives straight into the session's shared state: the
// damage of every finished update into `VncShared` (one damage list before
// the renderer), and every event into the coalescing `VncEvents`. The window
// writes its input through the client's input path (`VncCommands::send`),
// which never waits for the server. While nothing arrives and the user does
// nothing, no thread wakes up.
//
// Nothing the server sends grows a queue without bound: at most one event of
// each kind waits in `VncEvents` (a Bell while one waits folds into it; a
// newer cursor, clipboard text or statistics record replaces the waiting
// one), and `dirty_rects` folds into one bounding box past 64 rectangles.
// After every event and every damage hand-over the reader calls the repaint
// hook (which, in the window, posts at most one wake-up at a time).
//
// The locks and their order: at `RfbShared` (vt/rfb/client.h). The renderer
// holds `VncShared` and then `Framebuffer`; the reader never holds both at
// once, and holds neither while it calls the repaint hook.
//
// Closing the handle (or destroying it) ends the connection at once, also
// while it is still being made or while the reader is inside a decode.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vt/base/tagged.h"

#include "vt/base/channel.h"
#include "vt/base/locked.h"
#include "vt/rfb/config.h"
#include "vt/rfb/error.h"
#include "vt/rfb/events.h"
#include "vt/rfb/framebuffer.h"
#include "vt/base/repaint.h"

namespace vt::rfb {

using base::RepaintHook;  // vt/base/repaint.h

// What a new session is given.
struct VncParams {
  std::vector<HostPort> addresses;
  std::vector<uint8_t> qualities;  // per address, 1 = 16-bit (as in RfbConfig)
  std::string username;            // empty: none
  std::string password;            // empty: none
};

// What the session shares with its view and renderer. The renderer takes what
// it uploads: it empties `dirty_rects` and clears `full_refresh` under the lock.
struct VncShared {
  std::vector<PixelRect> dirty_rects;  // never more than 64 (then one bounding box)
  SharedFramebuffer framebuffer;       // set once connected
  uint64_t updates = 0;                // frames (updates that changed pixels) since connecting
  uint32_t width = 0;
  uint32_t height = 0;
  bool full_refresh = false;  // upload everything (after connecting and every size change)
};
using LockedVncShared = vt::base::Locked<VncShared>;

struct VncCommand : vt::base::Tagged<VncCommand> {
  struct Pointer {
    uint8_t buttons = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    bool operator==(const Pointer&) const = default;
  };
  struct Key {
    bool down = false;
    uint32_t keysym = 0;  // X11 keysym
    bool operator==(const Key&) const = default;
  };
  struct SetRegion {
    std::optional<PixelRect> region;  // absent: the whole screen
    bool operator==(const SetRegion&) const = default;
  };
  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };
  struct Disconnect {
    bool operator==(const Disconnect&) const = default;
  };
  using Value = std::variant<Pointer, Key, SetRegion, Clipboard, Disconnect>;

  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, VncCommand> && std::is_constructible_v<Value, T>)
  VncCommand(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
  bool operator==(const VncCommand& other) const { return value == other.value; }

  Value value;
};

// The session's events as the window receives them. At most one event of
// each kind waits at any time, so the queue holds at most seven (the kinds a
// session posts): a `Bell` while one waits folds into it, and a newer
// `Cursor`, `Clipboard` or `Stats` replaces the one waiting (the window only
// ever needs the latest).
// `Connected`, `NeedsCredentials` and `Disconnected` come at most once a
// session. Any thread may post; once closed (the session ended or the window
// closed it) posts are ignored and a receive on the emptied queue says
// `Disconnected`.
class VncEventQueue {
 public:
  // Adds `event` or folds it into the one of its kind waiting.
  void post(RfbEvent event);
  void close();
  std::expected<RfbEvent, vt::base::RecvError> try_recv();
  std::expected<RfbEvent, vt::base::RecvError> recv_until(std::chrono::steady_clock::time_point deadline);
  std::size_t size() const;
  // Events folded into one already waiting, since the start.
  uint64_t folded() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<RfbEvent> queue_;
  uint64_t folded_ = 0;
  bool closed_ = false;
};

// The window's end of a session's events (a receiver like a channel's).
class VncEvents {
 public:
  using value_type = RfbEvent;
  VncEvents() = default;  // no session: every receive says `Disconnected`
  explicit VncEvents(std::shared_ptr<VncEventQueue> queue) : queue_(std::move(queue)) {}

  std::expected<RfbEvent, vt::base::RecvError> try_recv();
  template <typename Rep, typename Period>
  std::expected<RfbEvent, vt::base::RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!queue_) return std::unexpected(vt::base::RecvError::Disconnected);
    return queue_->recv_until(std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  // Events waiting now.
  std::size_t pending() const { return queue_ ? queue_->size() : 0; }
  const std::shared_ptr<VncEventQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<VncEventQueue> queue_;
};

// The window's way to the session's client: each `send` goes straight into
// the client's input path (never waiting for the server). Input sent while
// the connection is still being made is kept (a bounded number of messages)
// and goes out once it is up. `Disconnect` ends the session as closing the
// handle does.
class VncCommands {
 public:
  using Deliver = std::function<bool(VncCommand)>;
  VncCommands() = default;  // no session: every send fails
  explicit VncCommands(Deliver deliver) : deliver_(std::make_shared<const Deliver>(std::move(deliver))) {}
  // False when the session has ended (the command went nowhere).
  bool send(VncCommand command) const { return deliver_ && *deliver_ && (*deliver_)(std::move(command)); }

 private:
  std::shared_ptr<const Deliver> deliver_;
};

struct VncLink;  // the connection behind a running session (vnc_session.cpp)

// The window's handle of a running session; one owner.
class VncSession {
 public:
  // A session of the given parts without a connection behind it (the window's
  // own tests post its events and read its commands).
  VncSession(VncCommands commands, VncEvents events, std::shared_ptr<LockedVncShared> shared);
  VncSession(VncSession&&) noexcept;
  VncSession& operator=(VncSession&& other) noexcept;
  VncSession(const VncSession&) = delete;
  VncSession& operator=(const VncSession&) = delete;
  // Closes as `close` does, then releases everything.
  ~VncSession();

  // Ends the connection (also one still being made, or a decode in progress)
  // and waits for the session's threads to end. No event follows. Safe to
  // call again.
  void close();

  VncCommands commands;
  VncEvents events;
  std::shared_ptr<LockedVncShared> shared;

 private:
  friend VncSession spawn_vnc_session(VncParams params, RepaintHook repaint);
  std::shared_ptr<VncLink> link_;
  std::optional<std::jthread> thread_;  // the connecting thread
};

// Starts the session and returns at once; the "vantrel-vnc" thread makes the
// connection. A failure to start the thread is fatal ("thread della sessione VNC").
VncSession spawn_vnc_session(VncParams params, RepaintHook repaint);

// Bounding box of a rectangle list (empty rectangles do not count; edges
// saturate at 2^32 - 1). An empty list gives an empty rectangle.
PixelRect bounding_box(std::span<const PixelRect> rects);

// The damage hand-over into `VncShared` after a finished update: `resized`,
// `damage`, `frames`, `width` and `height` as just taken from the framebuffer.
// A rectangle inside one already listed adds nothing, one that covers listed
// ones replaces them; past 64 the list folds into their bounding box.
void merge_damage(VncShared& shared, bool resized, std::vector<PixelRect> damage, uint64_t frames, uint32_t width,
                  uint32_t height);

}  // namespace vt::rfb
