#pragma once
// Clipboard sync: the per-session state that keeps the local clipboard and a
// remote computer's clipboard in step. It notices local changes through the
// back end's change counter, reads them, drops content that is too large or
// that merely echoes the most recent transfer from the other side, and
// writes what arrives from the remote side. It never touches the network:
// the session window sends what `poll_local_clipboard` returns (every 300 ms
// or so) and hands received content to `apply_remote_clipboard`. Both run on
// the window's (GUI) thread; no locks.
//
// Echo suppression holds only against the most recent transfer in the other
// direction: sending local content forgets what was last applied, and
// applying remote content forgets what was last sent, so a text that goes
// A -> B -> A reaches the other side every time, while a value just received
// is never sent back and a value just sent is never written back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vt/platform/clipboard.h"

namespace vt::platform {

struct ClipboardSync {
  std::optional<uint64_t> last_applied;  // hash of the last content written from the remote side
  std::optional<uint64_t> last_sent;     // hash of the last local content handed out for sending
  std::vector<std::string> write_errors;  // failed local writes, oldest first
  std::optional<uint32_t> last_sequence;  // the clipboard change counter last seen
  std::unique_ptr<ClipboardBackend> backend;
  bool enabled = true;

  // Starts with the backend's current change counter, so that what is on the
  // clipboard already is not sent.
  ClipboardSync(std::unique_ptr<ClipboardBackend> backend, bool enabled);

  // Turns sync on or off (the session menu); both directions stop while off.
  // The current change counter is recorded, so only later copies are sent.
  void set_enabled(bool on);

  // The newest write error, once: the list is emptied (the view calls this
  // every frame and shows "The clipboard couldn't be written" with it).
  std::optional<std::string> take_write_error();
};

// SipHash-1-3 with both keys 0 over a tag byte and the content: recognises
// content seen before within this process only.
uint64_t clipboard_content_hash(const ClipboardContent& content);

// Whether the content's size is within what the sync moves: text 1 to 8 MiB
// of UTF-8, a picture 1 to 50,000,000 bytes of PNG; nothing never.
bool clipboard_content_within_limits(const ClipboardContent& content);

// New local content to send, or nothing.
std::optional<ClipboardContent> poll_local_clipboard(ClipboardSync& sync);

// Writes content from the remote side to the local clipboard; true when it
// was written. A failed write keeps its error in `write_errors`.
bool apply_remote_clipboard(ClipboardSync& sync, const ClipboardContent& content);

}  // namespace vt::platform
