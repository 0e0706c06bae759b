// `Connection`: what an established connection does with each message from
// the host, and how completed video frames leave it.
#include <utility>
#include <variant>

#include "vt/client/connection.h"
#include "vt/base/overloaded.h"

namespace vt::client {

namespace {

using base::Overloaded;

using base::SessionTime;
using Limits = ConnectionLimits;

}  // namespace

// Dispatches on the variant alternative held by the message. Each handler only updates connection
// state, queues events for the owner or sends replies. The single `now` reading is passed down so
// that reports and timers use one clock value per message.
void Connection::on_host_message(const proto::ControlMessage& message, SessionTime now) {
  std::visit(
      Overloaded{
          [&](const proto::VideoFragment& m) { on_video_fragment(m, now); },
          [&](const proto::StreamConfig& m) {
            // Every HostReport also overwrites host_kbps_, so whichever of the two messages came
            // last is what statistics show.
            host_kbps_ = m.kbps;
            std::optional<proto::FormatOption> format;
            // format stays empty when the config carries no options.
            if (m.options) format = m.options->format;
            queue_event(SessionEvent::StreamStarted{m.width, m.height, m.chroma, m.kbps, format});
          },
          [&](const proto::HostReport& m) { on_host_report(m, now); },
          [&](const proto::Goodbye&) { fail(SessionError::EndedByHost, now); },
          [&](const proto::ClipboardChunk& m) {
            // The chunk is merged into clipboard_sync_. The result may hold an acknowledgement to
            // send, finished text, both, or neither.
            auto received = transfer::receive_clipboard_chunk(clipboard_sync_, m);
            // The acknowledgement leaves before the text is reported.
            if (received.ack) send_message(*received.ack);
            // Text is reported only once the receive step returns it, so intermediate chunks queue
            // no event.
            if (received.text) queue_event(SessionEvent::ClipboardText{std::move(*received.text)});
          },
          [&](const proto::ClipboardAck& m) { transfer::ack_clipboard(clipboard_sync_, m.sequence); },
          [&](const proto::DisplayList& m) { queue_event(SessionEvent::Displays{m.entries, m.current_id}); },
          [&](const proto::OpusPacket& m) { queue_event(SessionEvent::AudioPacket{m.data, m.sequence}); },
          [&](const proto::HostDetails& m) {
            queue_event(SessionEvent::HostInfo{m.mac_addresses, m.flags, m.options});
          },
          [&](const proto::FileOffer&) { handle_file_message(message, now); },
          [&](const proto::FileChunk&) { handle_file_message(message, now); },
          [&](const proto::FileAck&) { handle_file_message(message, now); },
          [&](const proto::FileCancel&) { handle_file_message(message, now); },
          [&](const proto::CursorUpdate& m) {
            // Cursor updates are dropped entirely unless the current stream was set up with
            // remote_cursor.
            if (stream_.remote_cursor) on_cursor_update(m, now);
          },
          [&](const proto::CursorChunk& m) {
            if (!stream_.remote_cursor) return;
            // The assembler gathers the chunks of each cursor id and returns an image only when
            // this chunk completes one, so most chunks queue nothing.
            auto image = cursor_assembler_.insert_chunk(m.cursor_id, m.hotspot_x, m.hotspot_y, m.index, m.count, m.data);
            if (image) {
              queue_event(SessionEvent::CursorImage{m.cursor_id, image->hotspot_x, image->hotspot_y,
                                                    std::move(image->png)});
            }
          },
          [&](const proto::FrontWindowRect& m) {
            // Rectangles that arrive after tracking was switched off are ignored.
            if (!front_window_tracking_) return;
            queue_event(SessionEvent::FrontWindow{m.valid(), m.x, m.y, m.width, m.height, m.extra});
          },
          // What the client itself sends, and `Type26`, mean nothing coming from the host.
          [](const auto&) {},
      },
      message);
}

// All four file message kinds arrive here as the whole variant, not the unpacked alternative, and
// the transfer code dispatches on it itself.
void Connection::handle_file_message(const proto::ControlMessage& message, SessionTime now) {
  transfer::file_transfer_handle_message(transfers_, message, now);
  // pump_transfers runs straight after, so whatever the message changed in transfers_ is acted on
  // without waiting for the transfer deadline.
  pump_transfers(now);
}

void Connection::on_video_fragment(const proto::VideoFragment& fragment, SessionTime now) {
  uint64_t now_ns = base::wire_nanos(now);
  // Only the first fragment of a frame records an arrival time; later fragments with the same
  // frame_id leave it alone.
  if (!first_fragment_times_.contains(fragment.frame_id)) {
    // When full, the map is cleared wholesale rather than pruned. Frames still in flight then have
    // no arrival time and add nothing to report latency.
    if (first_fragment_times_.size() >= Limits::max_first_fragment_times) first_fragment_times_.clear();
    first_fragment_times_.emplace(fragment.frame_id, now_ns);
  }
  // The fixed header is counted per fragment. A 1000-byte payload adds 1000 +
  // kVideoFragmentHeaderSize to both the running total and the per-period count.
  uint64_t counted = fragment.payload.size() + proto::kVideoFragmentHeaderSize;
  bytes_total_ += counted;
  bytes_since_stats_ += counted;
  // Frames completed by this fragment are emitted before the NACK list is built from the updated
  // assembler.
  output_frames(assembler_.insert_fragment(fragment, now), now);
  send_nacks(now);
  // A keyframe request leaves as soon as a fragment shows one is due.
  if (!probe_ && assembler_.need_sync() && report_due(now)) send_report(now);
}

void Connection::on_host_report(const proto::HostReport& report, SessionTime now) {
  host_kbps_ = report.kbps;
  // The outstanding keyframe request counts as acknowledged only if the host echoes the exact wire
  // time of the last due report. Otherwise report_due keeps its fast repeat.
  if (last_due_report_ && report.echo_ns == last_due_report_ns_) report_acked_ = true;
  // Wrap-aware, as every id comparison of the protocol.
  input_ring_.acknowledge(report.input_applied);
  // A HostState event is queued for the first report and afterwards only when the state changes.
  if (!host_state_ || *host_state_ != report.host_state) {
    host_state_ = report.host_state;
    queue_event(SessionEvent::HostState{report.host_state});
  }
  // The clock takes the echoed client time, the host time and the local receive time, from which
  // the offset and rtt used elsewhere come.
  clock_.on_host_report(report.echo_ns, report.host_time_ns, base::wire_nanos(now));
}

void Connection::on_cursor_update(const proto::CursorUpdate& update, SessionTime now) {
  if (update.applied) {
    // An old or repeated update is dropped whole.
    if (cursor_sequence_ && static_cast<int32_t>(update.applied->sequence - *cursor_sequence_) <= 0) return;
    cursor_sequence_ = update.applied->sequence;
  }
  // The image is requested only for a visible cursor and only when the assembler's per-id throttle
  // allows it now.
  if (update.visible && cursor_assembler_.cursor_request_allowed(update.cursor_id, now)) {
    send_message(proto::CursorRequest{update.cursor_id});
  }
  SessionEvent::CursorState state;
  state.cursor_id = update.cursor_id;
  state.x = update.x;
  state.y = update.y;
  state.visible = update.visible;
  if (update.applied) {
    // Example: last pointer id 10 and applied 8 gives 2, so the view is behind. Applied 10 is
    // equal, so it is not behind. Applied 12 gives -2, so it is not behind.
    uint32_t applied = update.applied->input_applied;
    state.input_applied = applied;
    // The user moved the pointer after the position the host reports: the view keeps its own pointer.
    state.behind_pointer = last_pointer_id_ && *last_pointer_id_ != applied &&
                           static_cast<int32_t>(*last_pointer_id_ - applied) >= 0;
  }
  queue_event(state);
}

void Connection::output_frames(std::vector<proto::MediaPayload> frames, SessionTime now) {
  // Returns early only when there is nothing to emit and no new drops to report. An empty list
  // with new drops still reaches the drop event.
  if (frames.empty() && assembler_.frames_dropped() == dropped_reported_) return;
  uint64_t now_ns = base::wire_nanos(now);
  // Without a known clock offset, frames go out with no latency and none is recorded for
  // statistics.
  auto offset = clock_.clock_offset_ns();
  for (auto& frame : frames) {
    frames_since_stats_ += 1;
    std::optional<double> latency;
    if (offset) latency = frame_latency_ms(now_ns, *offset, frame.timestamp);
    if (latency) stats_latency_.push_back(*latency);

    auto first = first_fragment_times_.find(frame.frame_id);
    if (first != first_fragment_times_.end()) {
      if (offset) {
        // The arrival latency uses the first-fragment time instead of now and feeds report jitter,
        // while the completion latency above feeds statistics.
        if (auto arrival = frame_latency_ms(first->second, *offset, frame.timestamp)) {
          report_latency_.push_back(*arrival);
        }
      }
      // The entry is erased whether or not an offset is known, so the map holds only frames still
      // being assembled.
      first_fragment_times_.erase(first);
    }
    // The ring is capped at max_ack_ring with the oldest ids dropped first. frame_presented
    // searches it to decide whether to send a FrameAck.
    if (frame.ack_requested && !restart_pending_) {
      ack_ring_.push_back(frame.frame_id);
      while (ack_ring_.size() > Limits::max_ack_ring) ack_ring_.pop_front();
    }
    VideoFrame video = build_video_frame(frame, latency);
    video.received_at = now;
    queue_event(SessionEvent::VideoFrame{std::move(video)});
  }
  // Drops are reported as a delta. With dropped_reported_ at 3 and the assembler at 5,
  // FramesDropped{2} is queued and 5 is stored.
  if (assembler_.frames_dropped() != dropped_reported_) {
    queue_event(SessionEvent::FramesDropped{assembler_.frames_dropped() - dropped_reported_});
    dropped_reported_ = assembler_.frames_dropped();
  }
}

}  // namespace vt::client
