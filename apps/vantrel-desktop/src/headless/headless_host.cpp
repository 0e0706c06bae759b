// The headless host test: one host session without a window for a fixed
// time, checked end to end. Everything it prints goes to standard output.
#include "headless/headless_host.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "headless/picture.h"
#include "headless/run_report.h"
#include "session/fixed_identity.h"
#include "session/send_file.h"
#include "vt/base/console_out.h"
#include "vt/base/files.h"
#include "vt/base/overloaded.h"
#include "vt/base/utf8.h"
#include "vt/client/memory_trust_store.h"
#include "vt/client/runner.h"
#include "vt/client/session_error.h"
#include "vt/media/audio.h"
#include "vt/media/probe.h"
#include "vt/platform/user_protection.h"
#include "vt/store/desktop_store.h"
#include "vt/store/protector.h"
#include "vt/transfer/file_transfers.h"
#include "vt/transfer/types.h"

namespace vt::app {

std::string format_value_or_dash(std::optional<double> value) {
  if (!value) return "\u2014";
  return fmt::format("{:.1f} ms", *value);
}

// Joins the system temporary folder with name and creates that folder privately. The error text is
// the bare reason when the temporary folder can't be found, otherwise "path: reason".
std::expected<std::filesystem::path, std::string> private_temp_folder(std::string_view name) {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  auto path = temp / base::path_from_utf8(name);
  // The temporary folder is shared by every user on Linux.
  if (auto made = base::make_private_folder(path); !made) {
    return std::unexpected(fmt::format("{}: {}", base::utf8_from_path(path), made.error().message()));
  }
  return path;
}

// Reads at most max_bytes. A file that is too large gets its own message naming the limit, and
// every other refusal reports its own message.
std::expected<std::vector<uint8_t>, std::string> read_clipboard_image(const std::filesystem::path& path,
                                                                      std::size_t max_bytes) {
  auto read = base::read_file(path, max_bytes);
  if (!read) {
    if (read.error() == base::FileRefusal::TooLarge) {
      return std::unexpected(fmt::format("larger than {} bytes, the most a clipboard picture may be", max_bytes));
    }
    return std::unexpected(read.error().message());
  }
  return std::vector<uint8_t>(read->begin(), read->end());
}

namespace {

using Clock = std::chrono::steady_clock;

// Each line is flushed at once, so a process reading the pipe sees the lines in order as they
// happen.
void say(const std::string& line) {
  (void)base::write_text(stdout, line + "\n");
  std::fflush(stdout);
}

std::string platform_text(const client::SessionEvent::HostInfo& info) {
  // An em dash when the host sent no options or no platform; otherwise the platform number in
  // decimal.
  if (!info.options || !info.options->platform) return "\u2014";
  return std::to_string(*info.options->platform);
}

// What one run has seen so far.
struct RunState {
  // Set only by a Closed event. Once it is set, the main loop stops.
  std::optional<client::SessionError> end_reason;
  // Used at the end to report "not connected in time".
  bool host_reached = false;
  // Guards the one-time sending done in send_on_first_stream.
  bool stream_started = false;
  // width and height hold the size of the latest stream, which the summary line prints.
  uint16_t width = 0;
  uint16_t height = 0;
  bool echo_received = false;
  bool file_sent = false;
  // Counts only files stored on disk; pictures received into memory are not counted.
  uint32_t files_received = 0;
};

// options refers to the caller's record and must outlive the run. store is null unless --store was
// given without --ephemeral.
struct RunInputs {
  const Options& options;
  std::shared_ptr<store::DesktopStore> store;
  std::optional<std::vector<uint8_t>> clipboard_image;
};

// Sends the clipboard text, then the clipboard image, then the file. The result of send_file is
// discarded: the FileSent and TransferFailed events report how the transfer went.
void send_on_first_stream(const RunInputs& in, client::SessionHandle& session) {
  const Options& o = in.options;
  if (o.clipboard) {
    say(fmt::format("Clipboard sent: {}", debug_quoted(*o.clipboard)));
    session.send(client::SessionCommand::ClipboardText{*o.clipboard});
  }
  if (in.clipboard_image) {
    say(fmt::format("Clipboard image sent: {} bytes", in.clipboard_image->size()));
    session.send_clipboard_image(*in.clipboard_image);
  }
  if (o.send_file) {
    say(fmt::format("Sending {}", o.send_file->string()));
    (void)send_file(session, *o.send_file);
  }
}

void handle_event(const RunInputs& in, RunState& state, client::SessionRunner& runner,
                  const client::RunnerEvent& event) {
  using SE = client::SessionEvent;
  // A runner event that has its own text is only printed. Only session events go on to the
  // handlers below.
  if (auto text = client::runner_event_text(event)) {
    say(*text);
    return;
  }
  const SE* session_event = event.session_event();
  if (!session_event) return;
  // Dereferenced without a check, so a session event must arrive only while runner.session() is
  // set.
  client::SessionHandle& session = *runner.session();
  const Options& o = in.options;
  std::visit(
      base::Overloaded{
          [&](const SE::HostReached& e) {
            state.host_reached = true;
            say(fmt::format("Host reached at {}{}", e.peer.to_string(), e.known_key ? "" : " (another key)"));
          },
          [&](const SE::PairingCode& e) {
            say(fmt::format("Pairing code: {}", e.code));
            // Every pairing code is accepted without asking, which is how the headless test
            // completes pairing by itself.
            session.send_pairing_answer(true);
          },
          [&](const SE::PairingResult& e) { say(e.allowed ? "Pairing allowed" : "Pairing declined"); },
          [&](const SE::HostKey& e) {
            // Kept only when there is a store and a --connect value. The key is stored under the
            // connect text exactly as typed, the same text used for the pinned-key lookup in
            // run_headless.
            if (in.store && o.connect) (void)store::store_set_host_key(*in.store, *o.connect, e.key);
          },
          [&](const SE::StreamStarted& e) {
            // The first-stream sending runs before the flag is set. A later StreamStarted, for
            // example after a restart, therefore sends nothing again.
            if (!state.stream_started) send_on_first_stream(in, session);
            state.stream_started = true;
            state.width = e.width;
            state.height = e.height;
            say(fmt::format("Stream: {}\u00d7{} HEVC {}, {} kbit/s", e.width, e.height,
                            e.chroma == 3 ? "4:4:4" : "4:2:0", e.kbps));
          },
          [&](const SE::StreamRestarted& e) {
            say(fmt::format("Restarted (4:4:4 {})", e.params.chroma444 ? "true" : "false"));
          },
          [&](const SE::HostInfo& e) { say(fmt::format("Host platform {}", platform_text(e))); },
          [&](const SE::ClipboardText& e) {
            say(fmt::format("Clipboard from the host: {}", debug_quoted(e.text)));
            // Counts as an echo only when the text is exactly "echo: " followed by the sent text.
            if (o.clipboard && e.text == "echo: " + *o.clipboard) state.echo_received = true;
          },
          [&](const SE::ClipboardImage& e) {
            say(fmt::format("Clipboard image from the host: {} bytes", e.png.size()));
          },
          [&](const SE::FileReceived& e) {
            if (auto* file = std::get_if<client::ReceivedFile>(&e.stored)) {
              say(fmt::format("File received: {} \u2192 {}", outside_text(e.name), outside_text(base::utf8_from_path(file->path))));
              if (!file->name_refused.empty()) {
                say(fmt::format("Its name was refused ({}); the file is kept under another",
                                outside_text(file->name_refused)));
              }
              ++state.files_received;
            } else if (auto* bytes = std::get_if<client::ReceivedBytes>(&e.stored)) {
              say(fmt::format("Received {}: {} bytes in memory", outside_text(e.name), bytes->bytes.size()));
            }
          },
          [&](const SE::FileSent& e) {
            say(fmt::format("File sent: {}", outside_text(e.name)));
            state.file_sent = true;
          },
          [&](const SE::TransferFailed& e) {
            say(fmt::format("Transfer of {} ({}) failed: {}", outside_text(e.name), e.incoming ? "in" : "out",
                            debug_quoted(transfer::debug_name(e.error))));
          },
          [&](const SE::Stats& e) {
            // The decoded count is read from the runner's shared counter at the moment of
            // printing, not taken from the event.
            say(fmt::format("desktop: {:4.1f} fps  {:5.1f} Mbit/s  network {}  round trip {}  decoded {}", e.fps,
                            e.mbps, format_value_or_dash(e.latency_ms), format_value_or_dash(e.rtt_ms),
                            runner.shared()->decoded.load()));
          },
          [&](const SE::Stalled&) { say("Stalled"); },
          [&](const SE::Closed& e) {
            say(fmt::format("Disconnected: {}", outside_text(client::session_error_message(e.error))));
            // Recording the end reason ends the event loop in run_headless.
            state.end_reason = e.error;
          },
          [](const auto&) {},
      },
      session_event->value);
}

}  // namespace

// Runs in three stages: start, running and finishing. Every failure during start prints a FAILED
// line and returns 1. After the session, the RunReport gathers the checks and decides the exit
// code.
int run_headless(const Options& options) {
  // Start: decoders, identity and trust, configuration.
  auto probe = media::probe_decoders(options.decoder, options.four20);
  std::string names;
  for (auto backend : probe.backends) {
    if (!media::hw_backend_available(backend)) continue;  // not in this build (D3D11VA outside Windows)
    // Backends are joined in probe order, for example "A → B".
    if (!names.empty()) names += " \u2192 ";
    names += media::display_name(backend);
  }
  say(fmt::format("Decoders: {} (4:4:4 {})", names, probe.four44 ? "asked" : "not asked"));
  if (!probe.usable) {
    say("FAILED: no usable HEVC decoder");
    return 1;
  }

  // Without --connect this is empty, and the empty text is still used as the endpoint and the host
  // name.
  const std::string connect = options.connect.value_or("");
  RunInputs inputs{options, nullptr, std::nullopt};
  std::shared_ptr<crypto::IdentitySource> identity;
  std::shared_ptr<crypto::TrustStore> trust;
  // The store serves as both identity and trust only with --store and without --ephemeral.
  // Otherwise a new identity and an in-memory trust store are used, and nothing is kept after the
  // run.
  if (options.store && !options.ephemeral) {
    auto loaded = store::load_desktop_store(*options.store, std::make_unique<store::DpapiProtector>());
    if (!loaded) {
      say(fmt::format("FAILED: store {}: {}", outside_text(base::utf8_from_path(*options.store)), loaded.error().message()));
      return 1;
    }
    inputs.store = *loaded;
    identity = inputs.store;
    trust = inputs.store;
  } else {
    identity = std::make_shared<FixedIdentity>(fresh_identity_or_exit());
    trust = std::make_shared<client::MemoryTrustStore>();
  }

  client::RunnerConfig config;
  config.endpoints = {connect};
  config.host_name = connect;
  config.backends = probe.backends;
  config.chroma444 = probe.four44;
  config.device_name = options.name.value_or("vantrel-desktop");
  // Incoming files go to --files when given, else to a private temporary folder. If neither
  // exists, download_dir stays unset.
  if (options.files) {
    config.download_dir = *options.files;
  } else if (auto folder = private_temp_folder("vantrel-files")) {
    config.download_dir = *folder;
  } else {
    // Without a usable folder files are refused; pictures still arrive in memory.
    say(fmt::format("Received files are refused: {}", folder.error()));
  }
  if (options.decode_limit) {
    config.decode_limit =
        proto::DecodeLimit{options.decode_limit->width, options.decode_limit->height, options.decode_limit->fps};
  }
  config.identity = identity;
  config.trust_store = trust;
  std::shared_ptr<std::atomic<uint64_t>> sound_packets;
  if (options.audio) {
    // The counter is shared with the audio queue, so sound is only counted here and never played.
    sound_packets = std::make_shared<std::atomic<uint64_t>>(0);
    config.audio_ring = media::AudioQueue{std::make_shared<media::AudioRing>(), sound_packets};
  }
  config.viewport = client::Viewport{2560, 1440};
  // Uses the same connect text under which HostKey events store the key.
  if (inputs.store) config.pinned_host_key = store::store_host_key_for(*inputs.store, connect);
  config.audio = options.audio;

  if (options.clipboard_image) {
    // The picture is read before the runner starts, so a bad file fails before any connection is
    // made.
    auto bytes = read_clipboard_image(*options.clipboard_image, transfer::kMaxPictureSize);
    if (!bytes) {
      say(fmt::format("FAILED: {}: {}", options.clipboard_image->string(), bytes.error()));
      return 1;
    }
    inputs.clipboard_image = std::move(*bytes);
  }

  // A no-op, because without a window there is nothing to repaint.
  auto repaint = std::make_shared<const std::function<void()>>([] {});
  client::SessionRunner runner = client::spawn_session_runner(std::move(config), repaint);
  const auto deadline = deadline_after(Clock::now(), options.seconds);

  // Running: one event at a time until the deadline or the session's end.
  RunState state;
  while (!state.end_reason) {
    auto now = Clock::now();
    if (now >= deadline) break;
    // Each wait lasts at most 200 ms, so the deadline is checked at least that often. With
    // --seconds 0 the deadline equals the start time and the loop exits at once.
    auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(200));
    auto event = runner.events().recv_timeout(wait);
    if (!event) continue;
    handle_event(inputs, state, runner, *event);
  }

  // Finishing: the newest picture and the counts, then the runner stops.
  auto picture = runner.shared()->latest_frame();
  const uint64_t received = runner.shared()->frames.load();
  const uint64_t decoded = runner.shared()->decoded.load();
  client::stop_session_runner(runner);
  // The process ends soon after: the session thread first closes its connections and
  // releases what it holds (a thread still running at exit loses its crypto state).
  if (runner.session()) runner.session()->wait_ended(std::chrono::seconds(5));

  RunReport report([](std::string_view line) { say(std::string(line)); });
  if (state.end_reason) {
    report.fail(
        fmt::format("the session closed early ({})", outside_text(client::session_error_message(*state.end_reason))));
  } else if (!state.host_reached && options.seconds > 0) {
    report.fail("not connected in time");
  }

  // The save and comparison steps need a decoded picture. Without one, an image check is neither
  // run nor failed here.
  if (picture) {
    RgbaPicture rgba{media::yuv_to_rgba(*picture), picture->width, picture->height};
    // Saves to --save, or to the default temporary path when --save is absent. The confirmation
    // line is printed only when the save succeeds.
    if (auto path = report.save(rgba, options.save, temp_picture_path("vantrel-frame.png"), "can't save the frame: ")) {
      say(fmt::format("Frame {} ({}\u00d7{}, {}, decoded by {}) saved to {}", picture->frame_id, picture->width,
                      picture->height, picture->chroma444 ? "4:4:4" : "4:2:0", media::display_name(picture->backend),
                      base::utf8_from_path(*path)));
    }

    std::optional<std::filesystem::path> reference = options.expect_image;
    if (!reference) {
      // --expect-image takes precedence. VANTREL_STILL is used only when it is set and not empty.
      if (const char* still = std::getenv("VANTREL_STILL"); still && *still) reference = still;
    }
    if (reference) {
      auto expected = load_png_file(*reference);
      if (!expected) {
        report.fail(fmt::format("can't read {}", expected.error()));
      } else {
        report.compare(rgba, *expected, options.min_psnr,
                       fmt::format("Compared with {} ({}\u00d7{})", reference->string(), expected->width,
                                   expected->height),
                       "within tolerance", fmt::format("the picture differs from {}", reference->string()));
      }
    }
  }

  // The check uses decoded frames, not received ones. The failure message shows both numbers.
  if (options.expect_frames && decoded < *options.expect_frames) {
    report.fail(fmt::format("{} frames decoded ({} received), expected {}", decoded, received, *options.expect_frames));
  }
  if (options.expect_echo && !state.echo_received) {
    report.fail("the clipboard didn't come back as \"echo: \u2026\"");
  }
  if (options.expect_file_sent && !state.file_sent) report.fail("the file wasn't acknowledged");
  if (options.expect_file_received && state.files_received == 0) report.fail("no file arrived from the host");
  // The count is 0 when --audio was not given, so --expect-audio without --audio always fails.
  const uint64_t packets = sound_packets ? sound_packets->load() : 0;
  if (options.expect_audio && packets == 0) report.fail("no sound arrived");

  say(fmt::format("functions: clipboard echo={} file sent={} files received={} audio packets={}",
                  state.echo_received, state.file_sent, state.files_received, packets));
  // config shows the size of the latest stream, or an em dash if no stream ever started.
  say(fmt::format("summary: received={} decoded={} config={} image={}", received, decoded,
                  state.stream_started ? fmt::format("{}x{}", state.width, state.height) : std::string("\u2014"),
                  report.image_result()));
  // The exit code comes from the report after every check above has had its turn.
  return report.finish();
}

}  // namespace vt::app
