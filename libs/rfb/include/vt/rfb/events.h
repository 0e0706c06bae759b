#pragma once
// What a running RFB connection reports, and the records inside: one event
// type for the client's owner and for the window of a VNC session.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vt/base/tagged.h"

#include "vt/rfb/error.h"

namespace vt::rfb {

// One screen of a screen layout.
struct RfbScreen {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t id = 0;
  bool operator==(const RfbScreen&) const = default;
};

// A remote cursor image: width x height x 4 bytes (red, green, blue, alpha),
// row by row from the top.
struct RfbCursor {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hotspot_x = 0;
  uint32_t hotspot_y = 0;
  bool operator==(const RfbCursor&) const = default;
};

// Once-a-second statistics.
struct RfbStats {
  std::vector<std::string> encodings_seen;  // names, by encoding number ascending
  double updates_per_second = 0;
  double mbit_per_second = 0;
  double decode_ms = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool sixteen_bit = false;
  bool continuous_updates = false;
  bool operator==(const RfbStats&) const = default;
};

// The client (`RfbClient`) reports every kind but `Connected` and
// `NeedsCredentials`. A VNC session hands the window `Connected` or
// `NeedsCredentials` when the connection is made or needs sign-in, passes
// `Cursor`, `Clipboard`, `Bell`, `Stats` and `Disconnected` on, and keeps
// `FramebufferUpdated` and `Resized` to itself (they become damage).
struct RfbEvent : vt::base::Tagged<RfbEvent> {
  // The connection is up: the desktop name, protocol version text and size
  // from ServerInit.
  struct Connected {
    std::string name;
    std::string version;
    uint16_t width = 0;
    uint16_t height = 0;
    bool operator==(const Connected&) const = default;
  };
  // The server asks for credentials the session was not given.
  struct NeedsCredentials {
    CredentialKind kind;
    bool operator==(const NeedsCredentials&) const = default;
  };
  // An update was applied to the shared framebuffer (the update counter).
  struct FramebufferUpdated {
    uint64_t update = 0;
    bool operator==(const FramebufferUpdated&) const = default;
  };
  struct Resized {
    std::vector<RfbScreen> screens;
    bool operator==(const Resized&) const = default;
  };
  // Absent: the server hides the cursor.
  struct Cursor {
    std::optional<RfbCursor> cursor;
    bool operator==(const Cursor&) const = default;
  };
  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };
  struct Bell {
    bool operator==(const Bell&) const = default;
  };
  struct Stats {
    RfbStats stats;
    bool operator==(const Stats&) const = default;
  };
  // The last event; absent error when this side closed.
  struct Disconnected {
    std::optional<RfbError> error;
    bool operator==(const Disconnected&) const = default;
  };
  using Value = std::variant<Connected, NeedsCredentials, FramebufferUpdated, Resized, Cursor, Clipboard, Bell, Stats,
                             Disconnected>;

  // Implicit from any variant alternative: `RfbError e = RfbError::Closed{};`.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RfbEvent> && std::is_constructible_v<Value, T>)
  RfbEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
  bool operator==(const RfbEvent& other) const { return value == other.value; }

  Value value;
};

}  // namespace vt::rfb
