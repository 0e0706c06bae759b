#pragma once
// `RfbSession`: the protocol engine of one RFB connection (RFC 6143, versions
// 3.3, 3.7 and 3.8).
//
// Passive: no socket, thread, clock or lock of its own. The owner keeps it
// under its own lock and
//   - hands it every received byte (`feed`), in order;
//   - takes the queued client messages (`take_output`) and writes them to the
//     server in that order;
//   - pops the queued `RfbSessionEvent`s (`pop_event`).
// Parsing is resumable: each step either completes its protocol unit or
// consumes nothing, so the stream may be cut into feeds anywhere and decodes
// the same. Raw rows, RRE subrectangles and Hextile tiles are written as soon
// as each is complete; everything else waits until whole.
//
// The session creates the shared `Framebuffer` and locks it for one parsing
// step at a time; no step holds it for more than a bounded piece of work (a
// ZRLE rectangle is decoded a band of tiles at a time), and the lock lets a
// waiting reader in before the session takes it again, so the renderer and
// the session thread wait at most about one step for a decoder, however long
// the feed. Other readers may see a rectangle half decoded; its damage is
// recorded once it is complete. The first failure is terminal: later feeds
// return it and consume nothing, and the queueing operations do nothing.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vt/base/tagged.h"

#include "vt/rfb/error.h"
#include "vt/rfb/events.h"
#include "vt/rfb/framebuffer.h"
#include "vt/rfb/messages.h"

namespace vt::rfb {

struct InflateStream;  // a zlib inflate stream that lives as long as the session
struct StepProgress;   // the outcome of one parsing step

// Where the rectangle being received stands (the session's own; the ZRLE
// decoder goes on from it step by step).
struct RectProgress {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  int32_t encoding = 0;
  uint64_t done = 0;        // Raw pixels, RRE subrectangles or Hextile tiles done
  uint64_t subrects = 0;    // RRE subrectangle count
  uint32_t background = 0;  // Hextile colours
  uint32_t foreground = 0;
  bool length_read = false;      // ZRLE: its length is read, and
  uint32_t compressed_left = 0;  // so many compressed bytes are still to come
};

// What the session needs from the `RfbConfig`, plus the pixel format chosen for
// the address that connected.
struct RfbSessionSettings {
  std::string username;
  std::string password;
  std::vector<int32_t> encodings;
  bool shared = true;
  bool sixteen_bit = false;
};

// The ServerInit facts.
struct RfbServerInfo {
  std::string name;
  std::string version;  // "3.3", "3.7" or "3.8"
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t security_type = 0;
  bool operator==(const RfbServerInfo&) const = default;
};

struct RfbSessionEvent : vt::base::Tagged<RfbSessionEvent> {
  struct Connected {
    RfbServerInfo info;
    bool operator==(const Connected&) const = default;
  };
  // The kinds the client passes on unchanged are the client's own event kinds.
  using FramebufferUpdated = RfbEvent::FramebufferUpdated;  // an update ended; the update counter after it
  using Resized = RfbEvent::Resized;
  using Cursor = RfbEvent::Cursor;  // absent cursor: hidden
  using Clipboard = RfbEvent::Clipboard;
  using Bell = RfbEvent::Bell;
  using Value = std::variant<Connected, FramebufferUpdated, Resized, Cursor, Clipboard, Bell>;

  // Implicit from any variant alternative: `RfbError e = RfbError::Closed{};`.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RfbSessionEvent> && std::is_constructible_v<Value, T>)
  RfbSessionEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
  bool operator==(const RfbSessionEvent& other) const { return value == other.value; }

  Value value;
};

// The session's state; 0 to 4 are the connected phase, 5 to 11 the handshake.
enum class RfbState : uint8_t {
  RectData = 0,
  RreSubrects = 1,
  RectHeader = 2,
  MessageType = 3,
  Skip = 4,
  ProtocolVersion = 5,
  SecurityTypes = 6,
  SecurityType = 7,
  VncAuth = 8,
  ArdAuth = 9,
  SecurityResult = 10,
  ServerInit = 11,
};

class RfbSession {
 public:
  explicit RfbSession(RfbSessionSettings settings);
  ~RfbSession();
  RfbSession(const RfbSession&) = delete;
  RfbSession& operator=(const RfbSession&) = delete;

  // Processes received bytes. After a failure every call returns the same
  // error and drops its bytes. When `interrupt` is given and becomes true, the
  // feed stops between two steps (within a bounded piece of work, also in the
  // middle of a rectangle) and fails with `RfbError::Closed`: the owner is
  // closing the connection.
  std::expected<void, RfbError> feed(std::span<const uint8_t> bytes, const std::atomic<bool>* interrupt = nullptr);

  // The queued client messages, leaving the buffer empty.
  Bytes take_output();
  bool has_output() const { return !output_.empty(); }
  // The oldest queued event, if any.
  std::optional<RfbSessionEvent> pop_event();

  RfbState state() const { return state_; }
  const std::optional<RfbServerInfo>& server_info() const { return server_info_; }
  const std::optional<RfbError>& terminal_error() const { return error_; }
  // Updates finished that changed pixels (an update of only pseudo-rectangles is not counted).
  uint64_t update_counter() const { return update_counter_; }
  bool sixteen_bit() const { return settings_.sixteen_bit; }
  bool continuous_updates() const { return continuous_; }
  uint8_t minor_version() const { return minor_; }
  uint8_t security_type() const { return security_type_; }
  const std::optional<PixelRect>& region() const { return region_; }
  const SharedFramebuffer& framebuffer() const { return framebuffer_; }
  // Encoding numbers (0 and above) seen in rectangle headers since the last
  // call, ascending; leaves the set empty.
  std::vector<int32_t> take_encodings_seen();

  // Client input, queued only in the connected phase without a terminal error.
  // x and y are clamped to the framebuffer (negative becomes 0).
  void queue_pointer(int32_t x, int32_t y, uint8_t buttons);
  void queue_key(uint32_t keysym, bool down);
  void queue_clipboard(std::string_view text);
  // Changes the region of interest (absent: the whole screen) and asks for it.
  void set_region(std::optional<PixelRect> region);
  // Queues a FramebufferUpdateRequest for the request rectangle of W x H.
  void request_update(bool incremental, uint32_t width, uint32_t height);

 private:
  struct UpdateProgress {
    uint32_t start_width = 0, start_height = 0;
    bool counted = true;
    uint16_t remaining = 0;
    bool pixels = false;  // a rectangle of pixels came (not only cursor, size or other pseudo-rectangles)
  };

  StepProgress step(std::span<const uint8_t> in, Framebuffer& fb);
  // Runs steps over `data` until one is incomplete or fails; the bytes consumed.
  std::size_t run_steps(std::span<const uint8_t> data, std::optional<RfbError>& failure,
                        const std::atomic<bool>* interrupt);
  StepProgress step_version(std::span<const uint8_t> in);
  StepProgress step_security_types(std::span<const uint8_t> in);
  StepProgress step_security_type(std::span<const uint8_t> in);
  StepProgress select_security(uint8_t type);
  StepProgress step_vnc_auth(std::span<const uint8_t> in);
  StepProgress step_ard_auth(std::span<const uint8_t> in);
  StepProgress step_security_result(std::span<const uint8_t> in);
  StepProgress step_server_init(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_message_type(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_skip(std::span<const uint8_t> in);
  StepProgress step_rect_header(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_rect_data(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_raw(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_copy_rect(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_rre(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_hextile(std::span<const uint8_t> in, Framebuffer& fb);
  template <bool Sixteen>
  StepProgress step_hextile_as(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_zlib(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_zrle(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_cursor(std::span<const uint8_t> in);
  StepProgress step_extended_desktop_size(std::span<const uint8_t> in, Framebuffer& fb);
  StepProgress step_desktop_size(Framebuffer& fb);
  void finish_update(Framebuffer& fb);
  void put_server_pixels(Framebuffer& fb, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                         std::span<const uint8_t> bytes);
  uint32_t server_pixel(const uint8_t* p) const;
  uint32_t pixel_size() const { return settings_.sixteen_bit ? 2 : 4; }
  bool connected_phase() const { return static_cast<uint8_t>(state_) <= static_cast<uint8_t>(RfbState::Skip); }
  PixelRect request_rect(uint32_t width, uint32_t height) const;
  void queue_client_init();

  RfbSessionSettings settings_;
  RfbState state_ = RfbState::ProtocolVersion;
  RectProgress rect_;
  UpdateProgress update_;
  uint64_t skip_ = 0;
  Bytes input_;
  Bytes output_;
  std::deque<RfbSessionEvent> events_;
  std::optional<RfbServerInfo> server_info_;
  std::optional<RfbError> error_;
  SharedFramebuffer framebuffer_;
  std::unique_ptr<InflateStream> zlib_stream_;
  std::unique_ptr<InflateStream> zrle_stream_;
  uint64_t update_counter_ = 0;
  std::set<int32_t> encodings_seen_;
  std::optional<PixelRect> region_;
  bool continuous_ = false;
  uint8_t minor_ = 0;
  uint8_t security_type_ = 0;
};

}  // namespace vt::rfb
