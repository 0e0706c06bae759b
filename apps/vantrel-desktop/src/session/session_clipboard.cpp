#include "session/session_clipboard.h"

#include "input/key_mapping.h"
#include "session/input_adapters.h"
#include "vt/base/overloaded.h"

namespace vt::app {
namespace {

// The paste keystroke: Control+V toward Windows, Command+V elsewhere.
Shortcut paste_shortcut(bool windows) {
  return Shortcut{{windows ? keys::kKeysymControlL : keys::kKeysymSuperL}, keys::kKeysymV, UiText::PastePcClipboard};
}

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

bool goes_out(const platform::ClipboardContent& content, const ClipboardOutlet& out) {
  return content.as_text() != nullptr || (out.pictures && content.as_image() != nullptr);
}

// The host session's outlet: text and pictures; a paste goes as one paste
// command where the host knows it, else as clipboard content followed by the
// paste keystroke (Ctrl+V toward Windows, Command+V elsewhere).
ClipboardOutlet host_outlet(HostSessionWindow& w) {
  ClipboardOutlet out;
  out.pictures = true;
  out.sync = [&w](platform::ClipboardContent content) {
    client::SessionHandle* h = w.handle();
    if (h == nullptr) return;
    if (auto* text = std::get_if<platform::ClipboardContent::Text>(&content.value)) {
      (void)h->send(client::SessionCommand::ClipboardText{std::move(text->text)});
    } else if (const std::vector<uint8_t>* png = content.as_image()) {
      h->send_clipboard_image(*png);
    }
  };
  out.paste = [&w](platform::ClipboardContent local) {
    client::SessionHandle* h = w.handle();
    // View-only: nothing reaches the host, the pasted content neither.
    if (h == nullptr || w.view_only) return;
    client::ClipboardContent content;
    if (auto* text = std::get_if<platform::ClipboardContent::Text>(&local.value)) {
      content = std::move(text->text);
    } else {
      content = client::ClipboardPng{std::move(std::get<platform::ClipboardContent::Image>(local.value).png)};
    }
    if (h->shared() && h->shared()->supports_clipboard_marker()) {
      const uint32_t marker = h->send_clipboard_marker();
      h->send_paste_clipboard(marker, std::move(content));
      return;
    }
    if (auto* text = std::get_if<std::string>(&content)) {
      (void)h->send(client::SessionCommand::ClipboardText{std::move(*text)});
    } else {
      h->send_clipboard_image(std::move(std::get<client::ClipboardPng>(content).png));
    }
    SelkaInput input(w);
    send_combo(input, paste_shortcut(store::runs_windows(client::reported_platform(w.host_details), std::nullopt)));
  };
  return out;
}

// The VNC session's outlet: text only; a paste is the text, then the paste
// keystroke, while the session takes input.
ClipboardOutlet vnc_outlet(VncSessionWindow& w) {
  ClipboardOutlet out;
  const auto send = [&w](rfb::VncCommand c) {
    if (w.session) (void)w.session->commands.send(std::move(c));
  };
  out.sync = [send](platform::ClipboardContent content) {
    if (auto* text = std::get_if<platform::ClipboardContent::Text>(&content.value)) {
      send(rfb::VncCommand::Clipboard{std::move(text->text)});
    }
  };
  out.paste = [&w, send](platform::ClipboardContent content) {
    auto* text = std::get_if<platform::ClipboardContent::Text>(&content.value);
    if (text == nullptr || !may_send(w)) return;
    send(rfb::VncCommand::Clipboard{std::move(text->text)});
    RfbInput input(w);
    send_combo(input, paste_shortcut(store::runs_windows(std::nullopt, w.computer.host_platform)));
  };
  return out;
}

}  // namespace

std::optional<platform::ClipboardSync> session_clipboard(const std::shared_ptr<platform::ClipboardBackend>& clipboard,
                                                         bool enabled, const client::RepaintHook& repaint) {
  if (!clipboard) return std::nullopt;
  std::optional<platform::ClipboardSync> sync(std::in_place, std::make_unique<SharedClipboard>(clipboard), enabled);
  if (repaint) sync->wake = [repaint] { (*repaint)(); };
  return sync;
}

bool clipboard_poll_due(Clock::time_point& last_poll, Clock::time_point now) {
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

void send_local_clipboard(HostSessionWindow& w) {
  if (w.clipboard_sync) send_polled_clipboard(*w.clipboard_sync, host_outlet(w));
}

void send_host_paste(HostSessionWindow& w) {
  if (w.clipboard_sync) send_finished_paste(*w.clipboard_sync, host_outlet(w));
}

void apply_host_clipboard(HostSessionWindow& w) {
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
  const bool due = clipboard_poll_due(w.last_clipboard_poll, now);
  if (!w.clipboard_sync) return;
  const ClipboardOutlet out = vnc_outlet(w);
  send_finished_paste(*w.clipboard_sync, out);
  if (due) send_polled_clipboard(*w.clipboard_sync, out);
}

void apply_vnc_cut_text(VncSessionWindow& w, std::string text) {
  if (w.clipboard_sync) (void)platform::apply_remote_clipboard(*w.clipboard_sync, platform::ClipboardContent::text(std::move(text)));
}

void send_combo(RemoteInput& out, const Shortcut& s) { send_key_combo(s.modifiers, s.key, out); }

}  // namespace vt::app
