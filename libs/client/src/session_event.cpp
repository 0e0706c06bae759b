/*
 * Gives each session event a printable name taken from its variant index, and reads the host's
 * reported platform from optional host details.
 */
#include "vt/client/session_event.h"

#include <array>

namespace vt::client {

const char* session_event_name(const SessionEvent& event) {
  // The 27 names must stay in the same order as SessionEvent's alternatives, because the lookup is
  // by index. An index past the end yields "?".
  static constexpr std::array<const char*, 27> kNames = {
      "HostReached",    "PairingCode",     "PairingResult",   "HostKey",      "StreamStarted", "VideoFrame",
      "FramesDropped",  "StreamRestarted", "AudioPcm",        "AudioPacket",  "CursorState",   "CursorImage",
      "FrontWindow",    "Displays",        "HostInfo",        "HostState",    "ClipboardText", "ClipboardImage",
      "TransferStarted", "FileReceived",   "FileSent",        "TransferFailed", "Stats",       "Stalled",
      "Reconnected",    "ProbeReady",      "Closed"};
  std::size_t i = event.index();
  return i < kNames.size() ? kNames[i] : "?";
}

std::optional<uint8_t> reported_platform(const std::optional<SessionEvent::HostInfo>& details) {
  // The result is nullopt when either the details or their options are absent.
  if (!details || !details->options) return std::nullopt;
  return details->options->platform;
}

}  // namespace vt::client
