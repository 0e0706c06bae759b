#pragma once
// The session runner: ties one host session to the window (or to a caller
// without a window).
//
//   spawn_session_runner(RunnerConfig, repaint)
//     ├─ spawn_session ─▶ session thread "vantrel-session" (connections, assembly, Opus)
//     └─ runner thread "vantrel-session" (`video_decode_thread`):
//          every 100 ms at most: SessionHandle::recv_event
//            VideoFrame       ─▶ decode ─▶ FramePresented ─▶ RunnerShared slot (new generation) ─▶ repaint
//            AudioPcm         ─▶ AudioRing (when the caller gave one)
//            AudioPacket      ─▶ dropped
//            everything else  ─▶ RunnerEvent::Session ─▶ repaint ("Closed" is the last one)
//          and its own events: ChromaFallback, DecoderRestart, NoDecoder
//
// The window keeps the `SessionRunner`: it drains `events` every frame without
// waiting, sends commands through the shared `SessionHandle`, reads the newest
// picture and the counters from `RunnerShared`, and ends the session with
// `stop_session_runner` (which joins the runner thread, never the session
// thread: that one closes its connections and ends by itself).
//
// Threads: the runner thread is the only writer of `RunnerShared` (counters,
// `decode_us`, the frame slot); the slot's lock is held only to swap or copy
// the shared reference, never while decoding, and no other lock is taken
// while it is held. The `AudioRing` lock is taken inside `push_audio_frames`.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vt/base/channel.h"
#include "vt/base/locked.h"
#include "vt/base/tagged.h"
#include "vt/client/session_config.h"
#include "vt/client/session_event.h"
#include "vt/client/session_handle.h"
#include "vt/crypto/trust.h"
#include "vt/media/audio.h"
#include "vt/media/decoder.h"
#include "vt/media/picture.h"
#include "vt/media/video_decode.h"
#include "vt/proto/messages.h"
#include "vt/proto/wire.h"
#include "vt/base/repaint.h"

namespace vt::client {

using base::RepaintHook;  // vt/base/repaint.h

// What the application passes to `spawn_session_runner`.
struct RunnerConfig {
  std::vector<std::string> endpoints;  // candidate addresses (host or host:port), in order
  std::string host_name;               // name under which a newly paired host is recorded
  std::vector<media::HwBackend> backends;  // decoder back ends, in order of preference
  bool chroma444 = false;                  // ask the host for 4:4:4 chroma
  std::string device_name;
  std::optional<std::filesystem::path> download_dir;
  std::optional<proto::DecodeLimit> decode_limit;
  std::shared_ptr<crypto::IdentitySource> identity;
  std::shared_ptr<crypto::TrustStore> trust_store;
  // Where decoded sound goes, with its push counter; none: sound is never asked for.
  std::optional<media::AudioQueue> audio_ring;
  Viewport viewport;
  std::optional<proto::Key32> pinned_host_key;
  bool audio = false;  // sound wanted (in effect only with `audio_ring`)
  // Published pictures whose timings are kept in `RunnerShared::timings`
  // (the newest ones); 0 keeps none. For latency measurements.
  std::size_t timing_log = 0;
};

// When one published picture's frame arrived, was decoded and was published
// (steady clock). `received` is unknown (nullopt) when the frame carried no
// arrival time.
struct FrameTiming {
  uint32_t frame_id = 0;
  std::optional<std::chrono::steady_clock::time_point> received;
  std::chrono::steady_clock::time_point taken;          // the runner took the event
  std::chrono::steady_clock::time_point decode_start;   // access unit handed to the decoder
  std::chrono::steady_clock::time_point decode_end;     // picture out of the decoder
  std::chrono::steady_clock::time_point published;      // in the slot
};

// What the runner thread publishes; everything starts at zero, empty or false.
struct RunnerShared {
  // The newest decoded picture, replaced whole. A poisoned slot keeps its
  // picture (new ones are dropped).
  base::Locked<std::shared_ptr<const media::DisplayFrame>> frame;
  std::atomic<uint64_t> generation{0};  // once per published picture; the picture carries the new value
  std::atomic<uint64_t> decoded{0};     // pictures decoded and published
  std::atomic<uint64_t> frames{0};      // VideoFrame events received
  std::atomic<uint64_t> keyframes{0};   // of them with the keyframe flag
  std::atomic<uint64_t> decode_us{0};   // running average decode time, microseconds
  std::atomic<bool> closing{false};     // set by stop_session_runner
  // The timings of the newest published pictures (see RunnerConfig::timing_log).
  base::Locked<std::deque<FrameTiming>> timings;

  // A new reference to the newest picture (none before the first).
  std::shared_ptr<const media::DisplayFrame> latest_frame() const;
};

// What the runner thread sends to the window.
struct RunnerEvent : base::Tagged<RunnerEvent> {
  // A session event (every kind but VideoFrame, AudioPcm and AudioPacket).
  struct Session {
    SessionEvent event;
  };
  // 4:4:4 pictures decode too slowly; 4:2:0 was asked for.
  struct ChromaFallback {};
  // A decoder error: the decoder was dropped and a stream restart asked for.
  struct DecoderRestart {};
  // No usable HEVC decoder; the session was closed.
  struct NoDecoder {};

  using Value = std::variant<Session, ChromaFallback, DecoderRestart, NoDecoder>;

  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, RunnerEvent> && std::constructible_from<Value, T &&>)
  RunnerEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: each kind converts implicitly

  // The session event carried, if any.
  const SessionEvent* session_event() const {
    auto* s = std::get_if<Session>(&value);
    return s ? &s->event : nullptr;
  }

  Value value;
};

// The console text of the runner's own events (headless mode); none for `Session`.
std::optional<std::string> runner_event_text(const RunnerEvent& event);

// The application's handle of a running host session. Dropping it without
// `stop_session_runner` stops it the same way (the runner thread is joined).
class SessionRunner {
 public:
  SessionRunner(base::Receiver<RunnerEvent> events, std::shared_ptr<SessionHandle> session,
                std::shared_ptr<RunnerShared> shared, std::jthread thread);
  SessionRunner(SessionRunner&&) noexcept = default;
  SessionRunner& operator=(SessionRunner&&) noexcept;
  ~SessionRunner();

  base::Receiver<RunnerEvent>& events() { return events_; }
  const std::shared_ptr<SessionHandle>& session() const { return session_; }
  const std::shared_ptr<RunnerShared>& shared() const { return shared_; }
  // False once stopped (the join handle was taken).
  bool has_thread() const { return thread_.joinable(); }

 private:
  friend void stop_session_runner(SessionRunner& runner);

  base::Receiver<RunnerEvent> events_;
  std::shared_ptr<SessionHandle> session_;
  std::shared_ptr<RunnerShared> shared_;
  std::jthread thread_;
};

// The session configuration a runner configuration stands for: one endpoint
// per address (each allowing another key on the first attempt), the stream
// preferences of a window session, sound only with an audio ring.
SessionConfig session_config_for(const RunnerConfig& config);

// Starts the session and the runner thread. A thread that cannot be started
// is a fatal error ("thread della sessione").
SessionRunner spawn_session_runner(RunnerConfig config, RepaintHook repaint);

// The runner over a session that is already running (`spawn_session_runner`
// uses it; tests hand in a session of their own). `params` are the stream
// preferences the session was given.
struct RunnerSeams {
  media::VideoDecodeState::Clock clock;         // empty: the steady clock
  const media::ShimApi* shim = nullptr;   // empty: FFmpeg
};
SessionRunner start_session_runner(std::shared_ptr<SessionHandle> session, std::vector<media::HwBackend> backends,
                                   StreamParams params, std::optional<media::AudioQueue> audio_ring,
                                   RepaintHook repaint, std::size_t timing_log = 0, RunnerSeams seams = {});

// Sets `closing`, sends `Close` (ignoring failure) and waits for the runner
// thread, if it was not stopped before. The session thread is not waited for.
void stop_session_runner(SessionRunner& runner);

}  // namespace vt::client
