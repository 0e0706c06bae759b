#pragma once
// vt-fake-vnc: a small scripted RFB server for tests, written from RFC 6143.
//
// It listens on 127.0.0.1 (a free port unless one is given), serves one client
// at a time on its own thread, and
//   - offers the banner version and security types it is told (None, VNC
//     Authentication with a password, Apple Remote Desktop with a user name and
//     password, or a refusal with a reason), and can stay silent after accept;
//   - shows a deterministic picture (`picture_pixel`) in Raw rectangles, in
//     whatever true-colour pixel format the client asks for;
//   - on request rings the bell, sends cut text, resizes the screen (DesktopSize
//     or ExtendedDesktopSize, as the client announced), changes the picture,
//     drops the connection in the middle of an update, or disconnects;
//   - can stop reading after ServerInit and flood empty updates (a server
//     whose client cannot send), or answer the first update request with one
//     full-screen ZRLE rectangle that inflates without end (a decompression bomb);
//   - logs every client message as one line ("key down=1 keysym=0x61", ...).
// Secrets are never logged.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace vt::testing {

struct FakeVncOptions {
  uint16_t port = 0;  // 0: a free port
  int minor = 8;      // the banner is "RFB 003.00{minor}\n"
  std::string banner;  // sent instead when not empty (must be 12 bytes to be valid)
  // Offered types (3.7/3.8); on 3.3 the first is sent as the chosen type. An
  // empty list refuses the connection with `refuse_reason`.
  std::vector<uint8_t> security{1};
  std::string refuse_reason = "no connections allowed";
  std::string password;                       // VNC Authentication (type 2)
  std::string ard_username;                   // Apple Remote Desktop (type 30)
  std::string ard_password;
  uint16_t ard_key_length = 128;              // bytes of the Diffie-Hellman prime
  std::string auth_fail_reason = "authentication failed";
  uint16_t width = 64;
  uint16_t height = 48;
  std::string name = "vt-fake-vnc";
  uint32_t picture_seed = 1;
  bool silent = false;  // accept, then send nothing
  bool ipv6 = false;    // listen on ::1 instead of 127.0.0.1
  // After ServerInit: never read again, send empty FramebufferUpdates as fast
  // as the client takes them. Logs "stopped reading", and "client blocked" once
  // the bytes waiting in its receive queue stopped growing.
  bool stop_reading = false;
  // Answer the first update request with a full-screen ZRLE rectangle whose
  // data inflates to `bomb_mib` MiB of zeros. Logs "sent bomb".
  bool zrle_bomb = false;
  uint32_t bomb_mib = 512;
  std::function<void(const std::string&)> on_log;  // called on the server thread for every log line
  // The address to listen on ("" = loopback; 127.0.0.1, or ::1 with `ipv6`),
  // for a server inside a network namespace of the test's own making.
  std::string listen_address;
  // The picture changes before every update, so every request is answered at
  // once (a busy screen). Logs "sent update N" for every update.
  bool changing_picture = false;
  // When a client cut text begins to arrive, stop reading (and sending) for
  // this long, once per cut text; logs "paused reading" and "reading again".
  std::chrono::milliseconds pause_on_cut_text{0};
  // Answer every request with one full-screen ZRLE rectangle of raw tiles of
  // one colour (that changes with every update): every pixel is decoded, while
  // the data compresses about 1000:1. `rate_mbit` (0: no limit) paces what the
  // server sends. Logs "sent update N".
  bool hostile_zrle = false;
  double rate_mbit = 0;
  // Show the headless test's pattern (`test_pattern_pixel`) instead of `picture_pixel`.
  bool test_pattern = false;
  // Answer every client cut text with the server cut text "echo: " and that text.
  bool echo_clipboard = false;
  // After ServerInit, send Bell messages as fast as the client takes them
  // (while still serving requests and logging input). Logs "flooding bells",
  // then "sent N MiB of bells" after every MiB (a million Bells).
  bool bell_flood = false;
};

class FakeVncServer {
 public:
  explicit FakeVncServer(FakeVncOptions options);
  ~FakeVncServer();
  FakeVncServer(const FakeVncServer&) = delete;
  FakeVncServer& operator=(const FakeVncServer&) = delete;

  uint16_t port() const { return port_; }

  // Actions for the connected client, carried out in order by the server thread.
  void bell();
  void send_cut_text(std::string latin1);
  void resize(uint16_t width, uint16_t height);
  void set_picture(uint32_t seed);
  void drop_mid_update();
  void disconnect();

  // The log so far.
  std::vector<std::string> log() const;
  // Waits until a log line starts with `prefix`; returns that line or "".
  std::string wait_for(std::string_view prefix, std::chrono::milliseconds timeout) const;
  int connections() const;

  // The picture: 0xRRGGBB at (x, y).
  static uint32_t picture_pixel(uint32_t seed, uint32_t x, uint32_t y);
  // The test pattern of a width x height screen: 0xRRGGBB at (x, y). Upper
  // half: 24 x 24 tiles of six colours; lower half: gradients.
  static uint32_t test_pattern_pixel(uint32_t width, uint32_t height, uint32_t x, uint32_t y);

  struct Bell {};
  struct CutText {
    std::string text;
  };
  struct Resize {
    uint16_t width, height;
  };
  struct Picture {
    uint32_t seed;
  };
  struct DropMidUpdate {};
  struct Disconnect {};
  using Action = std::variant<Bell, CutText, Resize, Picture, DropMidUpdate, Disconnect>;

 private:
  void push(Action a);
  void run(std::stop_token stop);
  void serve(int fd, const std::stop_token& stop);
  void add_log(std::string line);

  FakeVncOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Action> actions_;
  std::vector<std::string> log_;
  int connections_ = 0;
  std::jthread thread_;
};

}  // namespace vt::testing
