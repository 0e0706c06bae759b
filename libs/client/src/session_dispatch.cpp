// What the session core does with each command of its owner and with each
// event of its current connection.
#include <utility>

#include "vt/base/overloaded.h"
#include "vt/client/session_core.h"

namespace vt::client {

using base::Overloaded;
using base::SessionTime;

// Settings commands are first recorded on the session itself in audio_, privacy_mode_, viewport_,
// front_window_tracking_ and stream_, and then fall through so the connections get them too.
// NetworkChanged and Close return before any connection sees them.
void SessionCore::dispatch_command(SessionCommand command, SessionTime now) {
  // The session's own part first.
  if (auto* c = command.get_if<SessionCommand::SetAudio>()) {
    audio_ = c->on;
  } else if (auto* c = command.get_if<SessionCommand::SetPrivacyMode>()) {
    privacy_mode_ = c->on;
  } else if (auto* c = command.get_if<SessionCommand::Resize>()) {
    viewport_ = Viewport{c->width, c->height};
  } else if (auto* c = command.get_if<SessionCommand::SetFrontWindowTracking>()) {
    front_window_tracking_ = c->on;
  } else if (auto* c = command.get_if<SessionCommand::SetStreamParams>()) {
    stream_ = c->params;
  } else if (command.is<SessionCommand::NetworkChanged>()) {
    // A changed network only restarts the retry cycle. It passes false, where a Stalled event
    // passes true, and no connection is told directly.
    start_retry_cycle(now, false);
    return;
  } else if (command.is<SessionCommand::Close>()) {
    // Close shuts every connection, since nullopt excepts none, and forgets the current one. It
    // then emits the final Closed with SessionError::Closed, unless the session has already
    // finished.
    close_all_except(std::nullopt, now);
    current_.reset();
    if (!finished_) end_session_with(SessionError::Closed);
    return;
  }

  // Both a missing current_ and a current_ id that find_slot no longer finds lead into the
  // no-connection branch below.
  ConnectionSlot* slot = current_ ? find_slot(*current_) : nullptr;

  // No connection is current: settings reach every candidate already opened
  // (its stream setup goes after the handshake, so it carries them); the
  // rest is kept, dropped or refused.
  if (!slot) {
    // Each candidate gets audio, privacy, viewport and stream settings directly. Front window
    // tracking is kept only in the session copy. send_queued runs for every candidate, whatever
    // the command was.
    for (auto& candidate : slots_) {
      Connection& conn = candidate->connection;
      if (auto* c = command.get_if<SessionCommand::SetAudio>()) conn.set_audio(c->on);
      if (auto* c = command.get_if<SessionCommand::SetPrivacyMode>()) conn.set_privacy_mode(c->on);
      if (auto* c = command.get_if<SessionCommand::Resize>()) conn.set_viewport(c->width, c->height, now);
      if (auto* c = command.get_if<SessionCommand::SetStreamParams>()) conn.reset_stream(c->params, now);
      send_queued(*candidate);
    }
    // Input, clipboard markers and pastes wait in pending_commands_ in arrival order. Any other
    // command not handled above, such as AnswerPairing or CancelTransfer, is dropped here without
    // an event.
    if (command.is<SessionCommand::Input>() || command.is<SessionCommand::ClipboardMarker>() ||
        command.is<SessionCommand::PasteClipboard>()) {
      pending_commands_.push_back(std::move(command));
    } else if (auto* c = command.get_if<SessionCommand::SendFile>()) {
      // A file can't wait. Its source is closed and released, and TransferFailed reports "not
      // connected" with no transfer id at once.
      if (c->source) c->source->close();
      c->source.reset();
      emit_event(SessionEvent::TransferFailed{std::move(c->name), transfer::TransferError::other("not connected"),
                                              std::nullopt, false});
    }
    return;
  }

  // Hand it to the current connection.
  const uint64_t id = slot->id;
  Connection& conn = slot->connection;
  // Every alternative of the command variant needs an arm, because std::visit with Overloaded must
  // cover them all.
  std::visit(Overloaded{
                 [&](SessionCommand::AnswerPairing& c) { conn.answer_pairing(c.codes_match, now); },
                 [&](SessionCommand::Input& c) { conn.queue_input(c.id, c.event, now); },
                 [&](SessionCommand::ClipboardMarker& c) { conn.queue_clipboard_marker(c.id, now); },
                 [&](SessionCommand::PasteClipboard& c) { conn.paste_clipboard(std::move(c.content), c.marker_id, now); },
                 [&](SessionCommand::SelectDisplay& c) { conn.select_display(c.display_id); },
                 [&](SessionCommand::SetAudio& c) { conn.set_audio(c.on); },
                 [&](SessionCommand::ClipboardText& c) { conn.send_clipboard_text(c.text, now); },
                 [&](SessionCommand::ClipboardImage& c) { conn.send_clipboard_image(std::move(c.png), now); },
                 [&](SessionCommand::SendFile& c) {
                   conn.send_file(std::move(c.name), std::move(c.source), c.size, now);
                 },
                 [&](SessionCommand::CancelTransfer& c) { conn.cancel_transfer(c.transfer_id, now); },
                 [&](SessionCommand::SetPrivacyMode& c) { conn.set_privacy_mode(c.on); },
                 [&](SessionCommand::Resize& c) { conn.set_viewport(c.width, c.height, now); },
                 [&](SessionCommand::SetFrontWindowTracking& c) { conn.set_front_window_tracking(c.on, now); },
                 [&](SessionCommand::FitFrontWindow&) { conn.fit_front_window(); },
                 [&](SessionCommand::RequestCursorImage& c) { conn.request_cursor_image(c.cursor_id, now); },
                 [&](SessionCommand::SendReportNow&) { conn.send_report_now(now); },
                 [&](SessionCommand::SetStreamParams& c) {
                   // On the current connection a stream change resets its stream and reports
                   // StreamRestarted straight away. This path goes through emit_event and not
                   // through forward_event.
                   conn.reset_stream(c.params, now);
                   emit_event(SessionEvent::StreamRestarted{c.params});
                 },
                 [&](SessionCommand::FramePresented& c) { conn.frame_presented(c.frame_id); },
                 [&](SessionCommand::RestartStream&) { conn.schedule_stream_restart(now); },
                 [&](SessionCommand::NetworkChanged&) {},
                 [&](SessionCommand::Close&) {},
             },
             command.value);
  // This runs after every handed-over command, so whatever the connection queued for it is acted
  // on now rather than at the next tick.
  service_connection(id, now);
}

// Each event from connection id is bookkept here and then emitted. AudioPacket (while decoding is
// on), skipped video frames, Stalled and Closed leave early instead of reaching the final emit.
void SessionCore::forward_event(uint64_t id, SessionEvent event, SessionTime now) {
  if (auto* e = event.get_if<SessionEvent::HostKey>()) {
    // The host key from the event is pinned on the session.
    pinned_host_key_ = e->key;
  } else if (auto* e = event.get_if<SessionEvent::StreamRestarted>()) {
    stream_ = e->params;
  } else if (auto* e = event.get_if<SessionEvent::AudioPacket>()) {
    // While decode_audio_ is on, the owner never sees the raw packet, only the AudioPcm it decodes
    // to, if any. Otherwise the packet passes through as it is.
    if (decode_audio_) {
      decode_audio_packet(std::move(*e));
      return;
    }
  } else if (auto* e = event.get_if<SessionEvent::HostInfo>()) {
    // Clipboard marker support is the one host flag bit read here. It is stored in the shared
    // state.
    shared_->set_supports_clipboard_marker((e->flags & proto::kHostFlagClipboardMarker) != 0);
  } else if (auto* e = event.get_if<SessionEvent::VideoFrame>()) {
    // The shared video gauge decides on each frame using its keyframe flag. A passed frame stays
    // counted until recv_event hands it to the owner.
    switch (shared_->queues().admit_video_frame(e->frame.keyframe)) {
      case QueueGauges::Video::Pass:
        break;
      case QueueGauges::Video::SkipAndAskKeyframe:
        // This frame is dropped as well, and the connection that sent it sends its report at once.
        if (auto* slot = find_slot(id)) slot->connection.send_report_now(now);
        return;
      case QueueGauges::Video::Skip:
        return;
    }
  } else if (auto* e = event.get_if<SessionEvent::Stats>()) {
    // Stats get the clock offset stored from the reporting connection. The drop and skip counters
    // are filled in from the shared queues, which both threads update.
    if (auto* slot = find_slot(id)) shared_->set_clock_offset(slot->connection.clock_offset_ns());
    e->datagrams_dropped = shared_->queues().datagrams_dropped();
    e->video_frames_skipped = shared_->queues().video_frames_skipped();
  } else if (event.is<SessionEvent::Stalled>()) {
    // Stalled is passed to the owner before the retry cycle starts.
    emit_event(std::move(event));
    start_retry_cycle(now, true);
    return;
  } else if (auto* e = event.get_if<SessionEvent::Closed>()) {
    // A Closed from any one connection ends the whole session. Its slot is removed, current_ is
    // cleared if it matched, and the rest are closed. The session's own Closed, carrying this
    // error, then replaces the connection's event.
    auto error = e->error;
    remove_slot(id);
    if (current_ == id) current_.reset();
    close_all_except(std::nullopt, now);
    end_session_with(std::move(error));
    return;
  }
  emit_event(std::move(event));
}

void SessionCore::decode_audio_packet(SessionEvent::AudioPacket packet) {
  // A packet the decoder gives nothing for produces no event at all.
  auto pcm = audio_decoder_.decode(packet.data, packet.sequence);
  if (!pcm) return;
  emit_event(SessionEvent::AudioPcm{std::move(pcm->samples), pcm->sequence});
}

// Nothing follows `Closed`: once the session has finished, other events are dropped.
void SessionCore::emit_event(SessionEvent event) {
  // The finished_ check makes every emit after end_session_with a no-op.
  if (finished_) return;
  events_.push_back(std::move(event));
}

// finished_ is set before the push, and the push skips emit_event. So Closed is always the last
// event, and only the first call adds one.
void SessionCore::end_session_with(SessionError error) {
  if (finished_) return;
  finished_ = true;
  events_.push_back(SessionEvent::Closed{std::move(error)});
}

}  // namespace vt::client
