/*
 * Gives each session window its own ClipboardSync over the App's one clipboard back end and moves
 * content between that sync state and a session's ClipboardOutlet. SharedClipboard forwards every
 * call to the shared back end, so several sync states can each own a backend object while sharing
 * the same clipboard. The helpers take polled content or a finished paste from the sync state,
 * filter it with goes_out, and pass it to the outlet's sync or paste callback.
 */
#include "session/session_clipboard.h"

#include "input/key_mapping.h"
#include "vt/base/overloaded.h"

namespace vt::app {
namespace {

// One local clipboard shared by the sessions' sync states: each holds its own
// handle on the App's back end.
class SharedClipboard final : public platform::ClipboardBackend {
 public:
  // Holding the back end by shared_ptr keeps it alive for as long as any session's sync state
  // exists.
  explicit SharedClipboard(std::shared_ptr<platform::ClipboardBackend> backend) : backend_(std::move(backend)) {}
  std::optional<uint32_t> sequence_number() override { return backend_->sequence_number(); }
  platform::ClipboardContent read_content() override { return backend_->read_content(); }
  std::optional<std::string> write_content(const platform::ClipboardContent& content) override {
    return backend_->write_content(content);
  }
  void read_content_async(std::function<void(platform::ClipboardContent)> done) override {
    backend_->read_content_async(std::move(done));
  }
  void write_content_async(platform::ClipboardContent content,
                           std::function<void(platform::ClipboardWriteResult)> done) override {
    backend_->write_content_async(std::move(content), std::move(done));
  }

 private:
  std::shared_ptr<platform::ClipboardBackend> backend_;
};

// Text always goes out; a picture goes out only when the outlet takes pictures, and any other
// content is dropped.
bool goes_out(const platform::ClipboardContent& content, const ClipboardOutlet& out) {
  return content.as_text() != nullptr || (out.pictures && content.as_image() != nullptr);
}

}  // namespace

std::optional<platform::ClipboardSync> session_clipboard(const std::shared_ptr<platform::ClipboardBackend>& clipboard,
                                                         bool enabled, const base::RepaintHook& repaint) {
  // Without an App clipboard the window gets no sync state, and every clipboard helper then does
  // nothing for it.
  if (!clipboard) return std::nullopt;
  std::optional<platform::ClipboardSync> sync(std::in_place, std::make_unique<SharedClipboard>(clipboard), enabled);
  // The hook lets the sync state request the frame that takes a finished read or write.
  if (repaint) sync->wake = [repaint] { (*repaint)(); };
  return sync;
}

bool clipboard_poll_due(Clock::time_point& last_poll, Clock::time_point now) {
  // Worked example: with last_poll at 1000 ms, now=1200 gives 200 < 300, so the result is false
  // and last_poll is unchanged. now=1300 gives true and last_poll becomes 1300. now=900 (the clock
  // went back) counts as 0 and gives false.
  const auto since = now < last_poll ? Clock::duration::zero() : now - last_poll;
  if (since < kClipboardPollInterval) return false;
  last_poll = now;
  return true;
}

void send_polled_clipboard(platform::ClipboardSync& sync, const ClipboardOutlet& out) {
  auto content = platform::poll_local_clipboard(sync);
  if (content && goes_out(*content, out) && out.sync) out.sync(std::move(*content));
}

void send_finished_paste(platform::ClipboardSync& sync, const ClipboardOutlet& out) {
  auto content = platform::take_clipboard_paste(sync);
  if (content && goes_out(*content, out) && out.paste) out.paste(std::move(*content));
}

void start_clipboard_paste(std::optional<platform::ClipboardSync>& sync) {
  if (sync) platform::request_clipboard_paste(*sync);
}

Shortcut paste_shortcut(bool windows) {
  // The modifier is Control_L toward Windows and Super_L otherwise, followed by the V keysym.
  return Shortcut{{windows ? keys::kKeysymControlL : keys::kKeysymSuperL}, keys::kKeysymV, UiText::PastePcClipboard};
}

void send_combo(RemoteInput& out, const Shortcut& s) { send_key_combo(s.modifiers, s.key, out); }

}  // namespace vt::app
