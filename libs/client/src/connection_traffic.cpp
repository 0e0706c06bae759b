// `Connection`: the timers and everything the connection sends on its own or
// on its owner's commands (reports, input, settings, clipboard and files).
#include <algorithm>
#include <utility>
#include <variant>

#include "vt/client/connection.h"

namespace vt::client {

namespace {

using base::SessionTime;
using Limits = ConnectionLimits;

// Equal or backward times give 0, so callers never divide or compare with a negative elapsed.
// Times 1500 ms apart give 1.5.
double seconds_between(SessionTime later, SessionTime earlier) {
  if (later <= earlier) return 0.0;
  return std::chrono::duration<double>(later - earlier).count();
}

// An empty slot takes t; otherwise the sooner of the two is kept.
void set_earliest(std::optional<SessionTime>& slot, SessionTime t) {
  if (!slot || t < *slot) slot = t;
}

}  // namespace

// A failed connection has no deadline. Otherwise next_tick_ is the latest possible wake-up,
// lowered by any of the three optional deadlines that falls sooner.
std::optional<SessionTime> Connection::next_deadline() const {
  if (error_) return std::nullopt;
  SessionTime earliest = next_tick_;
  for (const auto& t : {assembler_deadline_, transfer_deadline_, restart_deadline_}) {
    if (t && *t < earliest) earliest = *t;
  }
  return earliest;
}

void Connection::tick(SessionTime now) {
  if (error_) return;
  // The restart runs first, so the later steps in this call work on the fresh assembler and
  // stream.
  if (restart_deadline_ && *restart_deadline_ <= now) {
    restart_deadline_.reset();
    // The current parameters are copied so only the new stream's chroma setting changes.
    StreamParams params = stream_;
    // A stream that never got a frame presented may be one the decoder cannot
    // keep up with: the new stream asks for 4:2:0.
    if (!any_frame_presented_) params.chroma444 = false;
    // reset_stream replaces the assembler and clears restart_pending_, so frame acks are tracked
    // again.
    reset_stream(params, now);
    queue_event(SessionEvent::StreamRestarted{stream_});
  }
  // Checked again so that nothing further runs if the restart step left error_ set.
  if (error_) return;
  if (assembler_deadline_ && *assembler_deadline_ <= now) {
    assembler_deadline_.reset();
    // NACKs go out before expiry so the frames still missing fragments are asked for before the
    // assembler gives up on the expired ones.
    send_nacks(now);
    output_frames(assembler_.expire(now), now);
    // Unlike the fragment path, this path also checks live(), since a timer can fire when no
    // traffic is flowing.
    if (live() && !probe_ && assembler_.need_sync() && report_due(now)) send_report(now);
  }
  if (transfer_deadline_ && *transfer_deadline_ <= now) {
    transfer_deadline_.reset();
    // The transfer code gets the latest rtt before its own timers run.
    if (auto rtt = clock_.rtt_ns()) transfers_.rtt = std::chrono::nanoseconds(*rtt);
    transfer::file_transfer_tick(transfers_, now);
    pump_transfers(now);
  }
  if (error_) return;
  // Periodic work runs at most once per kConnectionTickPeriod, however often tick is called.
  if (next_tick_ <= now) run_tick(now);
}

void Connection::run_tick(SessionTime now) {
  // The next tick is scheduled from now, not from the missed target, so late ticks do not pile up.
  next_tick_ = now + kConnectionTickPeriod;
  // A gap longer than tick_gap means this side was not running, so silence is restarted rather
  // than blamed on the host.
  if (now - previous_tick_ > Limits::tick_gap) last_receive_ = now;  // the thread was held up
  previous_tick_ = now;
  tick_count_ += 1;

  SessionTime silence = now - last_receive_;
  bool established = state_ == ConnectionState::Established;
  if (silence > (established ? Limits::silence_established : Limits::silence_before_established)) {
    fail(SessionError::NotResponding, now);
    return;
  }
  // Stalled is queued once, because stalled_ is set here and nothing in this method clears it.
  if (established && silence > Limits::stall && !stalled_) {
    stalled_ = true;
    queue_event(SessionEvent::Stalled{});
  }
  // A send time later than now also counts as recent, so a clock that steps back does not trigger
  // a burst of handshakes.
  bool handshake_recent = now < last_handshake_sent_ || now - last_handshake_sent_ <= Limits::handshake_resend;

  // A probe connection only pings until the host is proven and repeats the handshake; it does no
  // stream work.
  if (probe_) {
    if (established && !host_proven_) send_message(proto::kPing);
    if (state_ == ConnectionState::Hello && !handshake_recent) send_handshake(now);
    return;
  }
  if (!established) {
    if (!handshake_recent) send_handshake(now);
    return;
  }

  // The assembler takes rtt in seconds, converted here from nanoseconds.
  if (auto rtt = clock_.rtt_ns()) assembler_.set_rtt(static_cast<double>(*rtt) / 1e9);
  output_frames(assembler_.expire(now), now);
  send_nacks(now);
  send_report(now);
  // The setup is repeated until a first frame has come out.
  if (assembler_.frames_completed() == 0) send_stream_setup(now);
  flush_input(now);
  // Pending clipboard chunks are resent only every clipboard_resend_ticks ticks, not on every
  // tick.
  if (tick_count_ % Limits::clipboard_resend_ticks == 0) {
    for (auto& chunk : transfer::resend_pending_clipboard(clipboard_sync_, now)) send_message(std::move(chunk));
  }
  // While tracking is on, the request is repeated whenever front_window_repeat has passed since
  // the last one.
  if (front_window_tracking_ && now - last_track_sent_ > Limits::front_window_repeat) {
    last_track_sent_ = now;
    send_message(proto::TrackFrontWindow{1});
  }
  send_statistics(now);
}

void Connection::send_statistics(SessionTime now) {
  // At most one Stats event per second, which also keeps the elapsed divisor at 1 or more.
  double elapsed = seconds_between(now, last_stats_);
  if (elapsed < 1.0) return;
  SessionEvent::Stats stats;
  // The latency samples are swapped out, so each period's median covers only its own frames.
  stats.latency_ms = median_of(std::exchange(stats_latency_, {}));
  if (auto rtt = clock_.rtt_ns()) stats.rtt_ms = static_cast<double>(*rtt) / 1e6;
  stats.fps = frames_since_stats_ / elapsed;
  // Example: 250000 bytes over 2 s gives 250000 × 8 / 2 / 1e6 = 1.0 Mbps.
  stats.mbps = static_cast<double>(bytes_since_stats_) * 8.0 / elapsed / 1e6;
  stats.frames_dropped = assembler_.frames_dropped();
  stats.host_kbps = host_kbps_;
  stats.fragments_rebuilt = assembler_.fragments_rebuilt();
  stats.fragments_requested = assembler_.fragments_requested();
  queue_event(stats);
  last_stats_ = now;
  frames_since_stats_ = 0;
  bytes_since_stats_ = 0;
}

// An explicit request always wins. Otherwise a report is due only if the assembler wants a
// keyframe, and then at once if none was asked for yet.
bool Connection::report_due(SessionTime now) const {
  if (report_requested_) return true;
  if (!assembler_.needs_keyframe(now)) return false;
  if (!last_due_report_) return true;
  // A keyframe handed out since the last request answered it: this is a new
  // loss, and waiting out the calm interval would freeze the picture for it.
  if (assembler_.last_keyframe_id() != keyframe_at_due_report_) return true;
  // Without a measured rtt, 0.4 s is assumed.
  double r = clock_.rtt_ns() ? static_cast<double>(*clock_.rtt_ns()) / 1e9 : 0.4;
  // Repeated quickly until the host echoes the request, then at a calmer pace.
  double interval = report_acked_ ? std::max(2.5 * r, 0.5) : std::max(1.5 * r + 0.02, 0.05);
  // The first check keeps a backward clock from counting as elapsed time.
  return now >= *last_due_report_ && seconds_between(now, *last_due_report_) >= interval;
}

void Connection::send_report(SessionTime now) {
  double elapsed = seconds_between(now, last_report_);
  bool due = report_due(now);
  // A due report restarts the echo wait and records which keyframe it was sent against. It also
  // consumes any explicit request.
  if (due) {
    last_due_report_ = now;
    last_due_report_ns_ = base::wire_nanos(now);
    report_acked_ = false;
    keyframe_at_due_report_ = assembler_.last_keyframe_id();
    report_requested_ = false;
  }
  // Clamped to zero if the assembler count falls below the stored baseline.
  uint64_t bytes = assembler_.bytes_received() > bytes_at_report_ ? assembler_.bytes_received() - bytes_at_report_ : 0;

  proto::ReceiverReport report;
  report.client_time_ns = base::wire_nanos(now);
  report.reserved = 0;
  // Counters are sent as deltas since the last report. reset_stream zeroes the baselines when the
  // assembler is replaced.
  report.frames_completed = assembler_.frames_completed() - completed_at_report_;
  report.frames_dropped = assembler_.frames_dropped() - dropped_at_report_;
  report.keyframe_request = due;
  report.receive_kbps = receive_kbps(bytes, elapsed);
  report.fragments_expected = assembler_.fragments_expected() - expected_at_report_;
  report.fragments_lost = assembler_.fragments_lost() - lost_at_report_;
  report.jitter_ms = report_jitter_.take(report_latency_, now);
  // Unlike the deltas, bytes_total_ is cumulative, and nothing in these files resets it.
  report.bytes_received = bytes_total_;
  if (auto rtt = clock_.rtt_ns()) {
    // Milliseconds are clamped to 65535 to fit the 16-bit field. no_keyframe_yet is set only when
    // an rtt is known.
    report.rtt_ms = static_cast<uint16_t>(std::min<uint64_t>(*rtt / 1'000'000, 65535));
    report.no_keyframe_yet = !assembler_.last_keyframe_id().has_value();
  }
  send_message(report);

  // The baselines move only after the report has been handed to send_message.
  completed_at_report_ = assembler_.frames_completed();
  dropped_at_report_ = assembler_.frames_dropped();
  bytes_at_report_ = assembler_.bytes_received();
  expected_at_report_ = assembler_.fragments_expected();
  lost_at_report_ = assembler_.fragments_lost();
  last_report_ = now;
}

void Connection::send_report_now(SessionTime now) {
  // The flag makes the next report_due true. If nothing is sent now, it stays set until a later
  // send_report.
  report_requested_ = true;
  if (live() && !probe_) send_report(now);
}

void Connection::send_nacks(SessionTime now) {
  for (const NackRequest& request : assembler_.nack_list(now)) {
    send_message(proto::Nack{request.frame_id, request.indices});
  }
  // The assembler's own next deadline is merged in, so tick wakes in time to send NACKs or expire
  // frames.
  if (auto deadline = assembler_.next_deadline()) set_earliest(assembler_deadline_, *deadline);
}

// ---- Input ----

void Connection::queue_input(uint32_t id, proto::WireInputEvent event, SessionTime now) {
  if (error_) return;
  // on_cursor_update compares host-applied ids against this to decide whether the view is ahead of
  // the host.
  if (event.kind() == proto::InputKind::Pointer) last_pointer_id_ = id;
  input_ring_.push(id, event);
  flush_input(now);
}

void Connection::queue_clipboard_marker(uint32_t id, SessionTime now) {
  if (error_) return;
  // The marker is pushed without a flush; paste_clipboard fills it in and flushes later.
  input_ring_.push_marker(id, now);
}

void Connection::paste_clipboard(ClipboardContent content, uint32_t marker_id, SessionTime now) {
  // A marker no longer pending means the paste is abandoned and its content is dropped.
  if (!input_ring_.take_pending(marker_id)) return;  // forgotten already: the content is dropped
  proto::WireInputEvent* marker = input_ring_.find(marker_id);
  if (!marker) return;
  if (live()) {
    if (const auto* text = std::get_if<std::string>(&content)) {
      for (auto& chunk : transfer::push_local_clipboard(clipboard_sync_, *text, now)) send_message(std::move(chunk));
      *marker = proto::WireInputEvent::ClipboardMarker{proto::kMarkerText, clipboard_sync_.seq};
    } else {
      auto& png = std::get<ClipboardPng>(content).png;
      uint64_t size = png.size();
      // A picture travels as a file transfer, and the marker carries the transfer id in place of a
      // clipboard sequence.
      uint32_t id = transfer::file_transfer_offer(transfers_, transfer::kClipboardPictureName,
                                                  std::make_unique<FileSourceBytes>(std::move(png)), size,
                                                  static_cast<uint8_t>(transfer::TransferKind::ClipboardPicture), now);
      pump_transfers(now);
      *marker = proto::WireInputEvent::ClipboardMarker{proto::kMarkerPicture, id};
    }
  }
  flush_input(now);
}

void Connection::flush_input(SessionTime now) {
  // Stale inputs are forgotten even when not live, so the ring does not keep growing while
  // disconnected.
  input_ring_.forget_stale_inputs(now);
  if (!live() || input_ring_.empty()) return;
  if (auto batch = input_ring_.collect_input_batch()) send_message(std::move(*batch));
}

// ---- Frames and the stream ----

void Connection::frame_presented(uint32_t frame_id) {
  // Presentations during a pending restart are ignored entirely, including for
  // any_frame_presented_.
  if (restart_pending_) return;
  any_frame_presented_ = true;
  // Only frames still in the ring get a FrameAck, and the erase makes it once per frame.
  auto it = std::find(ack_ring_.begin(), ack_ring_.end(), frame_id);
  if (it == ack_ring_.end()) return;
  ack_ring_.erase(it);
  if (live()) send_message(proto::FrameAck{frame_id});
}

void Connection::schedule_stream_restart(SessionTime now) {
  // A second call while a restart is already scheduled keeps the existing deadline.
  if (restart_pending_ && restart_deadline_) return;
  restart_pending_ = true;
  SessionTime at = now;
  // If the last restart was at L and L + restart_spacing is later than now, the restart waits
  // until L + restart_spacing.
  if (last_restart_ && *last_restart_ + Limits::restart_spacing > at) at = *last_restart_ + Limits::restart_spacing;
  restart_deadline_ = at;
}

void Connection::reset_stream(StreamParams params, SessionTime now) {
  stream_ = std::move(params);
  // The fresh assembler starts its counters at zero, which is why every report baseline is zeroed
  // below.
  assembler_ = Assembler{};
  if (auto rtt = clock_.rtt_ns()) assembler_.set_rtt(static_cast<double>(*rtt) / 1e9);
  assembler_deadline_.reset();
  cursor_sequence_.reset();
  bytes_at_report_ = 0;
  completed_at_report_ = 0;
  dropped_at_report_ = 0;
  expected_at_report_ = 0;
  lost_at_report_ = 0;
  dropped_reported_ = 0;
  ack_ring_.clear();
  restart_pending_ = false;
  last_restart_ = now;
  restart_deadline_.reset();
  if (live()) send_stream_setup(now);
}

// ---- Settings ----

void Connection::select_display(uint32_t display_id) {
  if (live()) send_message(proto::ChooseDisplay{display_id});
}

void Connection::set_audio(bool on) {
  audio_ = on;
  if (live()) send_message(proto::EnableAudio{on});
}

void Connection::set_privacy_mode(bool on) {
  privacy_mode_ = on;
  if (live()) send_message(proto::EnablePrivacy{on});
}

void Connection::set_viewport(uint16_t width, uint16_t height, SessionTime now) {
  // An unchanged size sends nothing, so callers may report the size on every layout.
  if (width == viewport_width_ && height == viewport_height_) return;
  viewport_width_ = width;
  viewport_height_ = height;
  if (live()) send_stream_setup(now);
}

void Connection::set_front_window_tracking(bool on, SessionTime now) {
  if (on == front_window_tracking_) return;
  front_window_tracking_ = on;
  if (on) {
    last_track_sent_ = now;
    if (live()) send_message(proto::TrackFrontWindow{1});
  } else if (live()) {
    send_message(proto::kTrackFrontWindowOff);
  }
}

void Connection::fit_front_window() {
  if (live()) send_message(proto::kFrontWindowFit);
}

// Forgetting the delivered image lets the same id be fetched again, still subject to the request
// throttle.
void Connection::request_cursor_image(uint32_t cursor_id, SessionTime now) {
  cursor_assembler_.forget_delivered(cursor_id);
  if (live() && cursor_assembler_.cursor_request_allowed(cursor_id, now)) {
    send_message(proto::CursorRequest{cursor_id});
  }
}

// ---- Clipboard and files ----

void Connection::send_clipboard_text(std::string_view text, SessionTime now) {
  if (!live()) return;
  for (auto& chunk : transfer::push_local_clipboard(clipboard_sync_, text, now)) send_message(std::move(chunk));
}

void Connection::send_clipboard_image(proto::Bytes png, SessionTime now) {
  if (!live()) return;
  uint64_t size = png.size();
  transfer::file_transfer_offer(transfers_, transfer::kClipboardPictureName,
                                std::make_unique<FileSourceBytes>(std::move(png)), size,
                                static_cast<uint8_t>(transfer::TransferKind::ClipboardPicture), now);
  pump_transfers(now);
}

std::optional<uint32_t> Connection::send_file(std::string name, std::unique_ptr<transfer::FileSource> source,
                                              uint64_t size, SessionTime now) {
  const char* refusal = nullptr;
  if (!live()) {
    refusal = "not connected";
  } else if (size > Limits::max_file_size) {
    refusal = "file too large";
  }
  if (refusal) {
    // On refusal the source is closed here, because it is never handed to the transfer code.
    if (source) source->close();
    queue_event(SessionEvent::TransferFailed{std::move(name), transfer::TransferError::other(refusal), std::nullopt,
                                             false});
    return std::nullopt;
  }
  // The returned id is what cancel_transfer expects.
  uint32_t id = transfer::file_transfer_offer(transfers_, std::move(name), std::move(source), size,
                                              static_cast<uint8_t>(transfer::TransferKind::File), now);
  pump_transfers(now);
  return id;
}

void Connection::cancel_transfer(uint32_t transfer_id, SessionTime now) {
  transfer::file_transfer_cancel(transfers_, transfer_id);
  pump_transfers(now);
}


}  // namespace vt::client
