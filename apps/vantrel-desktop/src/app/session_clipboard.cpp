/*
 * Connects each session window's ClipboardSync to the App's shared clipboard back end and moves
 * content both ways. Host sessions send text or PNG images and take the host's items in arrival
 * order; VNC sessions send and receive text only. The VNC poll keeps its own pacing timestamp,
 * while vnc_paste_text reads the back end directly for a one-off paste.
 */
#include "app/session_clipboard.h"

#include "vt/base/overloaded.h"

namespace vt::app {
namespace {

// One local clipboard shared by the sessions' sync states: each holds its own
// handle on the App's back end.
class SharedClipboard final : public platform::ClipboardBackend {
 public:
  explicit SharedClipboard(std::shared_ptr<platform::ClipboardBackend> backend) : backend_(std::move(backend)) {}
  std::optional<uint32_t> sequence_number() override { return backend_->sequence_number(); }
  platform::ClipboardContent read_content() override { return backend_->read_content(); }
  std::optional<std::string> write_content(const platform::ClipboardContent& content) override {
    return backend_->write_content(content);
  }

 private:
  std::shared_ptr<platform::ClipboardBackend> backend_;
};

}  // namespace

// A null back end gives no sync state; each call wraps the same shared back end in a new
// SharedClipboard owned by the returned sync.
std::optional<platform::ClipboardSync> session_clipboard(const std::shared_ptr<platform::ClipboardBackend>& clipboard,
                                                         bool enabled) {
  if (!clipboard) return std::nullopt;
  return std::optional<platform::ClipboardSync>(std::in_place, std::make_unique<SharedClipboard>(clipboard), enabled);
}

void send_local_clipboard(HostSessionWindow& w) {
  if (!w.clipboard_sync) return;
  auto content = platform::poll_local_clipboard(*w.clipboard_sync);
  client::SessionHandle* h = w.handle();
  if (!content || h == nullptr) return;
  // Text wins over an image; content that is neither sends nothing.
  if (const std::string* text = content->as_text()) {
    (void)h->send(client::SessionCommand::ClipboardText{*text});
  } else if (const std::vector<uint8_t>* png = content->as_image()) {
    h->send_clipboard_image(*png);
  }
}

void apply_host_clipboard(HostSessionWindow& w) {
  // The list is emptied even when there is no sync state, so the host's items never pile up.
  auto incoming = std::exchange(w.incoming_clipboard, {});
  if (!w.clipboard_sync) return;
  for (auto& item : incoming) {
    auto content = std::visit(base::Overloaded{
                                  [](std::string& text) { return platform::ClipboardContent::text(std::move(text)); },
                                  [](proto::Bytes& png) { return platform::ClipboardContent::image(std::move(png)); },
                              },
                              item);
    (void)platform::apply_remote_clipboard(*w.clipboard_sync, content);
  }
}

void poll_vnc_clipboard(VncSessionWindow& w, Clock::time_point now) {
  // If the clock went back, `since` is zero and the call returns without moving
  // last_clipboard_poll; polling resumes once `now` passes it again.
  const auto since = now < w.last_clipboard_poll ? Clock::duration::zero() : now - w.last_clipboard_poll;
  if (since < kClipboardPollInterval) return;
  // The timestamp moves before the sync check, so a window without sync state is still paced.
  w.last_clipboard_poll = now;
  if (!w.clipboard_sync) return;
  auto content = platform::poll_local_clipboard(*w.clipboard_sync);
  if (!content || !w.session) return;
  if (const std::string* text = content->as_text()) {
    (void)w.session->commands.send(rfb::VncCommand{rfb::VncCommand::Clipboard{*text}});
  }
}

void apply_vnc_cut_text(VncSessionWindow& w, std::string text) {
  if (w.clipboard_sync) (void)platform::apply_remote_clipboard(*w.clipboard_sync, platform::ClipboardContent::text(std::move(text)));
}

std::optional<std::string> vnc_paste_text(const VncSessionWindow& w) {
  // Reads the back end directly, not through poll_local_clipboard, so the current text is returned
  // whether or not it changed since the last poll.
  if (!w.clipboard_sync || !w.clipboard_sync->backend) return std::nullopt;
  platform::ClipboardContent local = w.clipboard_sync->backend->read_content();
  if (local.as_text() == nullptr || !platform::clipboard_content_within_limits(local)) return std::nullopt;
  // A non-null as_text above means the Text alternative is held, so std::get cannot throw here.
  return std::move(std::get<platform::ClipboardContent::Text>(local.value).text);
}

}  // namespace vt::app
