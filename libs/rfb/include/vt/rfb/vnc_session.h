#pragma once
// The VNC session thread ("vantrel-vnc") and its handle.
//
// One thread per VNC session owns one `RfbClient`. The window talks to it only
// through two unbounded channels (`VncCommand` in, `VncEvent` out) and the
// lock-protected `VncShared`, in which the thread publishes the shared
// `Framebuffer` and the rectangles changed since the renderer last took them.
// After every event it forwards and every damage hand-over the thread calls the
// repaint hook.
//
// Locks: `VncShared` before `Framebuffer` (the renderer holds both in that
// order); the thread never holds both at once.
//
// Closing the handle (or destroying it) while the connection is still being
// made ends the attempt at once: the thread does not sit out the connect and
// handshake time-outs, and the caller waits only for the thread to notice
// (milliseconds).
#include <cstdint>
#include <functional>
#include <memory>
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
  std::vector<PixelRect> dirty_rects;  // never more than 64 after a merge
  SharedFramebuffer framebuffer;       // set once connected
  uint64_t updates = 0;                // FramebufferUpdated events handled since connecting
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

struct VncEvent : vt::base::Tagged<VncEvent> {
  struct Connected {
    std::string name;
    std::string version;
    uint16_t width = 0;
    uint16_t height = 0;
    bool operator==(const Connected&) const = default;
  };
  struct NeedsCredentials {
    CredentialKind kind;
    bool operator==(const NeedsCredentials&) const = default;
  };
  struct Cursor {
    std::optional<RfbCursor> cursor;  // absent: hidden
    bool operator==(const Cursor&) const = default;
  };
  struct Stats {
    RfbStats stats;
    bool operator==(const Stats&) const = default;
  };
  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };
  struct Bell {
    bool operator==(const Bell&) const = default;
  };
  // Absent error: this side closed.
  struct Disconnected {
    std::optional<RfbError> error;
    bool operator==(const Disconnected&) const = default;
  };
  using Value = std::variant<Connected, NeedsCredentials, Cursor, Stats, Clipboard, Bell, Disconnected>;

  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, VncEvent> && std::is_constructible_v<Value, T>)
  VncEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
  bool operator==(const VncEvent& other) const { return value == other.value; }

  Value value;
};

// The window's handle of a running session; one owner.
class VncSession {
 public:
  VncSession(vt::base::Sender<VncCommand> commands, vt::base::Receiver<VncEvent> events,
             std::shared_ptr<LockedVncShared> shared, std::stop_source stop, std::jthread thread);
  VncSession(VncSession&&) noexcept = default;
  VncSession& operator=(VncSession&& other) noexcept;
  VncSession(const VncSession&) = delete;
  VncSession& operator=(const VncSession&) = delete;
  // Closes as `close` does, then releases everything.
  ~VncSession();

  // Sends `Disconnect` (and ends a connection attempt still in progress), then
  // waits for the thread to end. Safe to call again.
  void close();

  vt::base::Sender<VncCommand> commands;
  vt::base::Receiver<VncEvent> events;
  std::shared_ptr<LockedVncShared> shared;

 private:
  std::stop_source stop_;
  std::optional<std::jthread> thread_;
};

// Starts the "vantrel-vnc" thread and returns at once. A failure to start the
// thread is fatal ("thread della sessione VNC").
VncSession spawn_vnc_session(VncParams params, RepaintHook repaint);

// Bounding box of a rectangle list (empty rectangles do not count; edges
// saturate at 2^32 - 1). An empty list gives an empty rectangle.
PixelRect bounding_box(std::span<const PixelRect> rects);

// The thread's damage hand-over into `VncShared` after a `FramebufferUpdated`:
// `resized`, `damage`, `width` and `height` as just taken from the framebuffer.
void merge_damage(VncShared& shared, bool resized, std::vector<PixelRect> damage, uint32_t width, uint32_t height);

}  // namespace vt::rfb
