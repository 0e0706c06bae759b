/*
 * Runs a session's events on a named thread of its own: decodes video frames, publishes the newest
 * picture for a window to read, and passes other events on over a channel. DecodeThread polls the
 * SessionHandle every 100 ms. It decodes frames through media::VideoDecodeState, pushes PCM into
 * an optional audio queue, and forwards other session events and its own notices, calling the
 * repaint hook after each send and each published picture. RunnerShared holds the counters, the
 * latest frame slot and the timing log that the thread and the owner share. SessionRunner owns the
 * receiving end, the session and the thread; stop_session_runner sets `closing`, sends Close and
 * joins, and the destructor and move assignment call it while the thread is joinable.
 */
#include "vt/client/runner.h"

#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "vt/base/thread.h"
#include "vt/client/session.h"

namespace vt::client {

namespace {

using Clock = std::chrono::steady_clock;

// The event poll of the runner thread: the time `closing` may go unnoticed.
constexpr std::chrono::milliseconds kEventPoll{100};

// Repaints only when the pointer is set and the function it points to is non-empty; otherwise
// nothing happens.
void call(const RepaintHook& repaint) {
  if (repaint && *repaint) (*repaint)();
}

// The runner thread's own state (`video_decode_thread`).
class DecodeThread {
 public:
  // clock_ falls back to steady_clock::now when the seams give no clock, while decode_ receives
  // seams.clock as given, together with the shim.
  DecodeThread(base::Sender<RunnerEvent> events, std::shared_ptr<SessionHandle> session,
               std::shared_ptr<RunnerShared> shared, RepaintHook repaint, std::optional<media::AudioQueue> audio,
               std::vector<media::HwBackend> backends, StreamParams params, std::size_t timing_log,
               RunnerSeams seams)
      : events_(std::move(events)),
        session_(std::move(session)),
        shared_(std::move(shared)),
        repaint_(std::move(repaint)),
        audio_(std::move(audio)),
        params_(params),
        timing_log_(timing_log),
        clock_(seams.clock ? seams.clock : media::VideoDecodeState::Clock(Clock::now)),
        decode_(std::move(backends), params.chroma444, seams.clock, seams.shim) {}

  // Ends in two ways: `closing` is set and a poll returned no event, or handle reports that Closed
  // was forwarded. `closing` is looked at only after an empty poll.
  void run() {
    for (;;) {
      const auto waited_from = Clock::now();
      auto event = session_->recv_event(kEventPoll);
      if (!event) {
        if (shared_->closing.load()) return;
        // A session whose event channel closed without `Closed` answers at
        // once: wait out the poll so that the thread does not spin.
        const auto left = kEventPoll - (Clock::now() - waited_from);
        // Example: if recv_event gave up after 30 ms, the thread sleeps the remaining 70 ms.
        if (left > Clock::duration::zero()) std::this_thread::sleep_for(left);
        continue;
      }
      if (!handle(std::move(*event))) return;
    }
  }

 private:
  // False once the session's last event was forwarded.
  bool handle(SessionEvent event) {
    // Video frames are decoded here and never forwarded. StreamRestarted updates params and the
    // decoder's chroma, then goes on. PCM goes to the audio queue, or is dropped when there is
    // none. Raw AudioPacket is dropped. Every other event is forwarded, and Closed ends the loop.
    if (auto* frame = event.get_if<SessionEvent::VideoFrame>()) {
      handle_frame(frame->frame);
      return true;
    }
    if (auto* restarted = event.get_if<SessionEvent::StreamRestarted>()) {
      // params_ follows restarts, so a later chroma fallback sends the parameters current at that
      // moment.
      params_ = restarted->params;
      decode_.stream_restarted(params_.chroma444);
      forward(std::move(event));
      return true;
    }
    if (auto* pcm = event.get_if<SessionEvent::AudioPcm>()) {
      if (audio_) media::push_audio_frames(*audio_, pcm->samples);
      return true;
    }
    // Raw packets are not played here; the session core turns them into AudioPcm when it decodes
    // audio itself.
    if (event.is<SessionEvent::AudioPacket>()) return true;
    const bool last = event.is<SessionEvent::Closed>();
    forward(std::move(event));
    return !last;
  }

  void forward(SessionEvent event) { send(RunnerEvent::Session{std::move(event)}); }

  // Each runner event is followed by a repaint call, so the owner is woken to drain the channel.
  void send(RunnerEvent event) {
    events_.send(std::move(event));  // a window that dropped its receiver: ignored
    call(repaint_);
  }

  // Counts the frame, decodes it, and acts on the outcome kind; only Picture goes on to
  // publishing, timing and the chroma check.
  void handle_frame(const VideoFrame& frame) {
    const auto taken = clock_();
    shared_->frames.fetch_add(1);
    if (frame.keyframe) shared_->keyframes.fetch_add(1);

    std::vector<media::VideoUnitView> units;
    units.reserve(frame.units.size());
    // The views point into frame.units and are used only during the decode call below.
    for (const auto& u : frame.units) units.push_back({u.parameter_sets, u.data});

    const auto decode_start = clock_();
    auto out = decode_.handle_frame(units, frame.frame_id, frame.keyframe);
    const auto decode_end = clock_();

    switch (out.kind) {
      case media::FrameOutcome::Kind::Skipped:
      case media::FrameOutcome::Kind::NoPicture:
        return;
      // The window is told, then the session is closed; the session's Closed event later ends the
      // loop.
      case media::FrameOutcome::Kind::NoDecoder:
        send(RunnerEvent::NoDecoder{});
        session_->send(SessionCommand::Close{});
        return;
      // The host is asked for a new stream, and the window is told the decoder restarts.
      case media::FrameOutcome::Kind::Restart:
        session_->send(SessionCommand::RestartStream{});
        send(RunnerEvent::DecoderRestart{});
        return;
      case media::FrameOutcome::Kind::Picture:
        break;
    }

    // Folds this frame's decode time into the stored average through media::average_decode_us.
    shared_->decode_us.store(media::average_decode_us(shared_->decode_us.load(), out.decode_us));
    // The host hears of the picture before it becomes visible.
    session_->send(SessionCommand::FramePresented{out.frame_id});
    shared_->decoded.fetch_add(1);
    // fetch_add returns the old value, so the first picture gets generation 1 (0 + 1).
    const uint64_t generation = shared_->generation.fetch_add(1) + 1;
    auto picture = media::make_display_frame(std::move(*out.picture), generation, out.frame_id, out.backend);
    {
      // On a poisoned slot the new picture is not published; it is dropped at the reset below.
      auto slot = shared_->frame.lock();
      if (!slot.poisoned()) {
        // The previous picture is released after the lock (it may be the last reference).
        picture.swap(*slot);
      }
    }
    // Releases the previous picture, or the unpublished new one, outside the lock.
    picture.reset();
    const auto published = clock_();
    call(repaint_);

    // timing_log_ is the maximum number of kept entries; 0 turns recording off.
    if (timing_log_ > 0) record(frame, out.frame_id, taken, decode_start, decode_end, published);

    // The fallback is asked for once: after chroma444 is cleared, further requests are ignored
    // until a StreamRestarted brings 4:4:4 back into params_.
    if (out.ask_chroma_fallback && params_.chroma444) {
      params_.chroma444 = false;
      session_->send(SessionCommand::SetStreamParams{params_});
      send(RunnerEvent::ChromaFallback{});
    }
  }

  // Builds one FrameTiming from the clock readings; `received` keeps its default when the frame
  // has no positive receive time.
  void record(const VideoFrame& frame, uint32_t frame_id, Clock::time_point taken, Clock::time_point decode_start,
              Clock::time_point decode_end, Clock::time_point published) {
    FrameTiming t;
    t.frame_id = frame_id;
    // Example: a received_at of 3.5 s maps to start() + 2.5 s.
    if (frame.received_at > base::SessionTime::zero()) {
      // Session time is the time since the session's start plus one second.
      t.received = session_->start() +
                   std::chrono::duration_cast<Clock::duration>(frame.received_at - std::chrono::seconds(1));
    }
    t.taken = taken;
    t.decode_start = decode_start;
    t.decode_end = decode_end;
    t.published = published;
    // Keeps at most timing_log_ entries by dropping the oldest; with a limit of 120, the 121st
    // push removes the first entry.
    auto log = shared_->timings.lock();
    if (log.poisoned()) return;
    log->push_back(t);
    while (log->size() > timing_log_) log->pop_front();
  }

  base::Sender<RunnerEvent> events_;
  std::shared_ptr<SessionHandle> session_;
  std::shared_ptr<RunnerShared> shared_;
  RepaintHook repaint_;
  std::optional<media::AudioQueue> audio_;
  StreamParams params_;
  std::size_t timing_log_;
  media::VideoDecodeState::Clock clock_;
  media::VideoDecodeState decode_;
};

}  // namespace

// Returns a shared_ptr to the current picture, taken under the lock; the caller keeps that picture
// alive even after the thread swaps in a newer one.
std::shared_ptr<const media::DisplayFrame> RunnerShared::latest_frame() const { return *frame.lock(); }

// Gives text for the three notices the runner itself raises; session events and any other event
// give nullopt.
std::optional<std::string> runner_event_text(const RunnerEvent& event) {
  if (event.is<RunnerEvent::ChromaFallback>()) return "4:4:4 too slow to decode: asking for 4:2:0";
  if (event.is<RunnerEvent::DecoderRestart>()) return "Decoder error: restarting";
  if (event.is<RunnerEvent::NoDecoder>()) return "No usable HEVC decoder";
  return std::nullopt;
}

SessionRunner::SessionRunner(base::Receiver<RunnerEvent> events, std::shared_ptr<SessionHandle> session,
                             std::shared_ptr<RunnerShared> shared, std::jthread thread)
    : events_(std::move(events)), session_(std::move(session)), shared_(std::move(shared)), thread_(std::move(thread)) {}

// Stops this runner's own thread first (closing, Close, join), then takes over the other runner's
// parts.
SessionRunner& SessionRunner::operator=(SessionRunner&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) stop_session_runner(*this);
    events_ = std::move(other.events_);
    session_ = std::move(other.session_);
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

SessionRunner::~SessionRunner() {
  if (thread_.joinable()) stop_session_runner(*this);
}

// Every endpoint may accept another host key (the true in Endpoint). Rate and quality take the
// defaults, and audio is requested only when a ring exists and audio is on.
SessionConfig session_config_for(const RunnerConfig& config) {
  std::vector<Endpoint> endpoints;
  endpoints.reserve(config.endpoints.size());
  for (const auto& address : config.endpoints) endpoints.push_back(Endpoint{address, true});
  SessionConfig session(std::move(endpoints), config.identity, config.trust_store);
  session.device_name = config.device_name;
  session.host_name = config.host_name;
  session.download_dir = config.download_dir;
  session.stream.decode_limit = config.decode_limit;
  session.stream.max_kbps = kDefaultMaxKbps;
  session.stream.quality = kDefaultQuality;
  session.stream.chroma444 = config.chroma444;
  session.stream.remote_cursor = true;
  session.stream.stream_flag_2 = true;
  session.stream.stream_flag_3 = false;
  session.stream.stream_flag_4 = false;
  session.stream.send_options = true;
  session.viewport = config.viewport;
  session.pinned_host_key = config.pinned_host_key;
  session.audio = config.audio_ring.has_value() && config.audio;
  return session;
}

// Moves everything the thread needs into one DecodeThread held by the thread's lambda; the
// returned runner keeps the receiver, the session and the shared state.
SessionRunner start_session_runner(std::shared_ptr<SessionHandle> session, std::vector<media::HwBackend> backends,
                                   StreamParams params, std::optional<media::AudioQueue> audio_ring,
                                   RepaintHook repaint, std::size_t timing_log, RunnerSeams seams) {
  auto shared = std::make_shared<RunnerShared>();
  auto [tx, rx] = base::channel<RunnerEvent>();
  auto body = std::make_shared<DecodeThread>(std::move(tx), session, shared, std::move(repaint), std::move(audio_ring),
                                             std::move(backends), params, timing_log, std::move(seams));
  std::jthread thread;
  try {
    thread = base::spawn_named("vantrel-session", [body]() mutable {
      body->run();
      body.reset();  // the decoder, the shared objects and the channel end go with the thread
    });
  } catch (const std::system_error&) {
    // A failure to start the thread surfaces as std::runtime_error, not std::system_error.
    throw std::runtime_error("thread della sessione");
  }
  return SessionRunner(std::move(rx), std::move(session), std::move(shared), std::move(thread));
}

// params is copied before the session config is moved into spawn_session, so the runner starts
// from the stream settings the session asks for; the seams are left at their defaults.
SessionRunner spawn_session_runner(RunnerConfig config, RepaintHook repaint) {
  SessionConfig session_config = session_config_for(config);
  const StreamParams params = session_config.stream;
  auto session = spawn_session(std::move(session_config));
  return start_session_runner(std::move(session), std::move(config.backends), params, std::move(config.audio_ring),
                              std::move(repaint), config.timing_log);
}

// Order matters: `closing` lets the thread leave at its next empty poll, Close makes the session
// end and emit Closed, and only then is the thread joined. A second call repeats the store and the
// Close and skips the join.
void stop_session_runner(SessionRunner& runner) {
  if (runner.shared_) runner.shared_->closing.store(true);
  if (runner.session_) runner.session_->send(SessionCommand::Close{});
  if (runner.thread_.joinable()) runner.thread_.join();
  // Leaves a default jthread, so later destructor or assignment calls find nothing to join.
  runner.thread_ = std::jthread();
}

}  // namespace vt::client
