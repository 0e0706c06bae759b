#pragma once
// Clipboard sync: the per-session state that keeps the local clipboard and a
// remote computer's clipboard in step. It notices local changes through the
// back end's change counter, reads them, drops content that is too large or
// that merely echoes the most recent transfer from the other side, and
// writes what arrives from the remote side. It never touches the network:
// the session window sends what `poll_local_clipboard` returns (every 300 ms
// or so) and hands received content to `apply_remote_clipboard`.
//
// Both run on the window's (GUI) thread and never wait on another program:
// reads and writes go to the back end's own thread (`read_content_async`,
// `write_content_async`) and their results are taken by a later call. A poll
// that sees the change counter move starts a read; a later poll hands out
// what it read. While a write from the remote side is on its way, polls start
// nothing (the write will move the counter itself). `wake` is called from the
// back end's thread when a result is waiting, so the window draws a frame to
// take it. A back end without a thread finishes its work inside the call, and
// then everything happens at once, as before.
//
// Echo suppression holds only against the most recent transfer in the other
// direction: sending local content forgets what was last applied, and
// applying remote content forgets what was last sent, so a text that goes
// A -> B -> A reaches the other side every time, while a value just received
// is never sent back and a value just sent is never written back.
#include <cstdint>
#include <deque>
#include <functional>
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
  // The poll's reads of the current copy that its owner didn't answer in
  // time, and whether the next poll reads it again.
  int unanswered_reads = 0;
  bool read_again = false;
  std::unique_ptr<ClipboardBackend> backend;
  bool enabled = true;
  // Called from the back end's thread when a read or write has finished
  // (the window's repaint request); may be empty.
  std::function<void()> wake;

  // Work on the back end's thread, shared with its completion callbacks.
  struct Pending;
  std::shared_ptr<Pending> pending;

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

// "Paste this PC's clipboard": starts reading the local clipboard whatever
// the sync's state (one paste at a time; a second request while one is
// reading is dropped).
void request_clipboard_paste(ClipboardSync& sync);

// The content of the finished paste read, when it holds a text or a picture
// within the sync's limits; nothing otherwise or while it still reads.
std::optional<ClipboardContent> take_clipboard_paste(ClipboardSync& sync);

// SipHash-1-3 with both keys 0 over a tag byte and the content: recognises
// content seen before within this process only.
uint64_t clipboard_content_hash(const ClipboardContent& content);

// Whether the content's size is within what the sync moves: text 1 to 8 MiB
// of UTF-8, a picture 1 to 50,000,000 bytes of PNG; nothing never.
bool clipboard_content_within_limits(const ClipboardContent& content);

// A copy whose owner didn't answer the poll's read in time is read again at
// this many later polls before the sync waits for the next copy.
inline constexpr int kClipboardUnansweredRetries = 2;

// New local content to send, or nothing (also while the read it started is
// on its way: a later poll hands it out).
std::optional<ClipboardContent> poll_local_clipboard(ClipboardSync& sync);

// Writes content from the remote side to the local clipboard; true when the
// write was started (or done). A failed write keeps its error in
// `write_errors` once it has finished.
bool apply_remote_clipboard(ClipboardSync& sync, const ClipboardContent& content);

}  // namespace vt::platform
