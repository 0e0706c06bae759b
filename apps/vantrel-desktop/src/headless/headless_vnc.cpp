/*
 * Runs one VNC session without a window and turns it into an exit code. run_vnc_probe spawns the
 * session, then waits on its event channel in slices of 100 ms until the deadline. Each event
 * prints a line or records a failure, and input and clipboard are sent once the first framebuffer
 * update has arrived. After the loop it copies the update count and framebuffer out of the shared
 * state, closes the session and hands the collected failures to a RunReport. The RunReport saves
 * the picture, compares it with the built-in pattern or a PNG, and decides the exit code.
 */
#include "headless/headless_vnc.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "headless/run_report.h"
#include "vt/base/console_out.h"
#include "vt/base/utf8.h"
#include "vt/rfb/config.h"
#include "vt/rfb/vnc_session.h"

namespace vt::app {
namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait for an event, so the send and early-end checks below still run at least
// every 100 ms when the server is silent.
constexpr auto kEventWait = std::chrono::milliseconds(100);
// The run ends early only when this pause still fits before the deadline.
constexpr auto kEarlyEndPause = std::chrono::milliseconds(300);

// An environment value, when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 are treated alike, so the credential falls
  // back to the empty string.
  if (value == nullptr || !base::utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

// Flushing after each line keeps the order and timing of the lines visible when standard output is
// a pipe or file.
void print(std::FILE* out, std::string_view line) {
  (void)base::write_text(out, std::string(line) + "\n");
  std::fflush(out);
}

// An empty list gives empty text, and {"raw", "zrle"} with "+" gives "raw+zrle".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace

std::optional<RgbaPicture> framebuffer_picture(const rfb::SharedFramebuffer& framebuffer) {
  // Without a framebuffer there is no picture, so the finish skips both saving and comparison.
  if (!framebuffer) return std::nullopt;
  auto fb = framebuffer->lock();
  RgbaPicture picture;
  picture.width = fb->width();
  picture.height = fb->height();
  // A failed copy gives no picture rather than a partial one.
  if (!fb->copy_region(rfb::PixelRect{0, 0, fb->width(), fb->height()}, picture.pixels)) return std::nullopt;
  // Swapping bytes 0 and 2 of each four-byte pixel yields R, G, B, A order; the `i + 3` bound
  // never touches a trailing partial pixel.
  for (std::size_t i = 0; i + 3 < picture.pixels.size(); i += 4) std::swap(picture.pixels[i], picture.pixels[i + 2]);
  return picture;
}

std::string_view credential_kind_name(rfb::CredentialKind kind) {
  // Every kind other than Password is reported as UsernameAndPassword.
  return kind == rfb::CredentialKind::Password ? "Password" : "UsernameAndPassword";
}

RgbaPicture vnc_test_pattern(uint64_t width, uint64_t height) {
  static constexpr uint8_t kTiles[6][3] = {
      {0xE8, 0x3A, 0x3A}, {0x3A, 0xE8, 0x5A}, {0x3A, 0x6A, 0xE8}, {0xF0, 0xF0, 0xF0}, {0x10, 0x10, 0x10}, {0xE8, 0xC8, 0x3A},
  };
  // Tile index for pixel (50, 30): 50/24 = 2, 30/24 = 1, and (2 + 7) % 6 = 3. Since 7 % 6 = 1,
  // each tile row starts one colour later than the row above.
  RgbaPicture picture{std::vector<uint8_t>(width * height * 4), width, height};
  uint8_t* p = picture.pixels.data();
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x, p += 4) {
      // With an odd height the gradient half is the larger one: height 5 gives tile rows 0–1 and
      // gradient rows 2–4.
      if (y < height / 2) {
        const uint8_t* c = kTiles[(x / 24 + 7 * (y / 24)) % 6];
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
      } else {
        // Red is 4x kept to multiples of 4 and wraps every 64 columns; for example x = 70 gives
        // 280 & 0xFC = 24. Green does the same with y, and blue is the low byte of x XOR y.
        p[0] = static_cast<uint8_t>((4 * x) & 0xFC);
        p[1] = static_cast<uint8_t>((4 * y) & 0xFC);
        p[2] = static_cast<uint8_t>((x ^ y) & 0xFF);
      }
      p[3] = 255;
    }
  }
  return picture;
}

std::filesystem::path default_vnc_picture_path() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  // When the temporary folder can't be determined, /tmp is used.
  if (ec) folder = "/tmp";
  return folder / "vantrel-vnc.png";
}

int run_headless_vnc(const Options& options) { return run_vnc_probe(options, stdout); }

int run_vnc_probe(const Options& options, std::FILE* out) {
  // Start.
  rfb::HostPort address = rfb::parse_host_port(options.vnc.value_or(""));
  rfb::VncParams params;
  params.addresses = {address};
  params.qualities = {static_cast<uint8_t>(options.four20 ? 1 : 0)};
  // The command-line option wins over the VANTREL_PASSWORD or VANTREL_USER variable; with neither,
  // the empty string is sent.
  params.password = options.password ? *options.password : env_text("VANTREL_PASSWORD").value_or("");
  params.username = options.user ? *options.user : env_text("VANTREL_USER").value_or("");
  print(out, fmt::format("VNC: connecting to {}:{}", address.host, address.port));
  // A repaint callback that does nothing, since there is no window to redraw.
  auto repaint = std::make_shared<const std::function<void()>>([] {});
  rfb::VncSession session = rfb::spawn_vnc_session(std::move(params), repaint);
  const auto deadline = deadline_after(Clock::now(), options.seconds);

  bool connected = false;
  bool stop = false;
  bool input_sent = false;
  bool clipboard_sent = false;
  bool echo_received = false;
  std::vector<std::string> failures;
  // For example, "--clipboard hi" expects the server to send back exactly "echo: hi".
  const std::optional<std::string> echo =
      options.clipboard ? std::optional<std::string>("echo: " + *options.clipboard) : std::nullopt;

  // Each call takes the shared state's lock just to read the counter.
  auto update_count = [&] { return session.shared->lock()->updates; };

  // Loop.
  while (!stop && Clock::now() < deadline) {
    // An empty result after 100 ms skips the event handling but still runs the checks below.
    if (auto event = session.events.recv_timeout(kEventWait)) {
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, rfb::RfbEvent::Connected>) {
              print(out, fmt::format("Connected: {}, {}×{}, RFB {}", debug_quoted(e.name), e.width, e.height, e.version));
              connected = true;
            } else if constexpr (std::is_same_v<E, rfb::RfbEvent::NeedsCredentials>) {
              // Credentials can't be supplied in this mode, so the request ends the loop as a
              // failure.
              failures.push_back(
                  fmt::format("the server wants {} (use --password / --user)", debug_quoted(credential_kind_name(e.kind))));
              stop = true;
            } else if constexpr (std::is_same_v<E, rfb::RfbEvent::Cursor>) {
              print(out, e.cursor ? fmt::format("Cursor: {}×{}", e.cursor->width, e.cursor->height)
                                  : std::string("Cursor: hidden"));
            } else if constexpr (std::is_same_v<E, rfb::RfbEvent::Stats>) {
              print(out, fmt::format("vnc: {:4.1f} fps  {:5.1f} Mbit/s  decode {:.1f} ms  {}", e.stats.updates_per_second,
                                     e.stats.mbit_per_second, e.stats.decode_ms, join(e.stats.encodings_seen, "+")));
            } else if constexpr (std::is_same_v<E, rfb::RfbEvent::Clipboard>) {
              print(out, fmt::format("Clipboard from the server: {}", debug_quoted(e.text)));
              // Only an exact text match counts as the echo.
              if (echo && e.text == *echo) echo_received = true;
            } else if constexpr (std::is_same_v<E, rfb::RfbEvent::Bell>) {
              print(out, "Bell");
            } else if constexpr (std::is_same_v<E, rfb::RfbEvent::Disconnected>) {
              // Any disconnect, including a clean close, is a failure and stops the loop.
              failures.push_back("disconnected: " + (e.error ? outside_text(e.error->text()) : std::string("closed")));
              stop = true;
            }
          },
          event->value);
    }
    // Read once per pass and shared by the three checks below.
    uint64_t updates = update_count();
    // Sent at most once, after the connection and the first update: one pointer command, then a
    // press and release of key 0x61.
    if (options.send_input && connected && !input_sent && updates >= 1) {
      session.commands.send(rfb::VncCommand::Pointer{0, 10, 10});
      session.commands.send(rfb::VncCommand::Key{true, 0x61});
      session.commands.send(rfb::VncCommand::Key{false, 0x61});
      print(out, "Sent a pointer move and the key 'a'");
      input_sent = true;
    }
    if (options.clipboard && connected && !clipboard_sent && updates >= 1) {
      session.commands.send(rfb::VncCommand::Clipboard{*options.clipboard});
      print(out, fmt::format("Clipboard sent: {}", debug_quoted(*options.clipboard)));
      clipboard_sent = true;
    }
    // The run ends before its deadline only when every requested check is already met. For
    // example, with expect_frames 3 and send_input, it ends after the third update once the input
    // was sent; otherwise it runs to the deadline.
    if (options.expect_frames && connected && updates >= *options.expect_frames &&
        (input_sent || !options.send_input) && (echo_received || !options.expect_echo) &&
        Clock::now() + kEarlyEndPause < deadline) {
      // The finish reads the counter and framebuffer only after this pause, so updates arriving
      // during it still count.
      std::this_thread::sleep_for(kEarlyEndPause);
      break;
    }
  }

  // Finish.
  uint64_t updates = 0;
  rfb::SharedFramebuffer framebuffer;
  {
    // The lock is held only to copy the count and the framebuffer handle; the pixel copy happens
    // outside it.
    auto shared = session.shared->lock();
    updates = shared->updates;
    framebuffer = shared->framebuffer;
  }
  std::optional<RgbaPicture> picture = framebuffer_picture(framebuffer);
  framebuffer.reset();
  session.close();

  // Failures from the loop stay first, ahead of those the finish adds.
  RunReport report([out](std::string_view line) { print(out, line); }, std::move(failures));
  // Added only when nothing else failed, so a credentials or disconnect failure is not joined by a
  // second message.
  if (!connected && !report.failed()) report.fail("not connected in time");
  if (picture) {
    if (auto path = report.save(*picture, options.save, default_vnc_picture_path(), "can't save: ")) {
      print(out, fmt::format("Framebuffer {}×{} saved to {}", picture->width, picture->height,
                             base::utf8_from_path(*path)));
    }
    std::optional<RgbaPicture> reference;
    // The built-in pattern takes precedence over "--expect-image" and is built at the
    // framebuffer's own size, so no resampling is needed.
    if (options.expect_pattern) {
      reference = vnc_test_pattern(picture->width, picture->height);
    } else if (options.expect_image) {
      auto loaded = load_png_file(*options.expect_image);
      if (loaded) {
        reference = std::move(*loaded);
      } else {
        // A reference PNG that can't be loaded is a failure, and no comparison takes place.
        report.fail(loaded.error());
      }
    }
    if (reference) report.compare(*picture, *reference, options.min_psnr, "Compared", "match", "the picture differs");
  }
  // Checked again here because the loop may have reached the deadline without the early end.
  if (options.expect_frames && updates < *options.expect_frames) {
    report.fail(fmt::format("{} updates received, expected {}", updates, *options.expect_frames));
  }
  if (options.expect_echo && !echo_received) report.fail("the clipboard didn't come back as \"echo: …\"");
  print(out, fmt::format("summary: vnc updates={} image={} clipboard echo={}", updates, report.image_result(),
                         echo_received));
  return report.finish();
}

}  // namespace vt::app
