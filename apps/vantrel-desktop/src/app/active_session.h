#pragma once
// The App's one remote session and the code that starts, ends, reconnects
// and steps it each frame. Whatever touches the outside world (session
// threads, decoders, Wake-on-LAN, the clock, the window) goes through
// `SessionSeams`, so the decisions run in tests without a window or a network.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/host_session.h"
#include "app/session_plan.h"
#include "options.h"
#include "text_tables.h"
#include "vt/client/runner.h"
#include "vt/media/probe.h"
#include "vt/rfb/vnc_session.h"
#include "vt/store/desktop_store.h"
#include "vt/store/directory.h"
#include "vt/store/library.h"
#include "vt/store/secret_store.h"

namespace vt::app {

// The state of one VNC session window; the VNC view fills in its own state.
struct VncSessionWindow {
  store::Computer computer;
  VncConnectRequest request;
  std::optional<rfb::VncSession> session;  // absent only in tests
  std::optional<Banner> banner;
  bool sync_clipboard = true;
  std::vector<uint32_t> held_keys;  // keysyms sent as pressed and not yet released
};

using ActiveSession = std::variant<std::monostate, HostSessionWindow, VncSessionWindow>;

// The outside world of session control.
struct SessionSeams {
  virtual ~SessionSeams() = default;
  virtual media::DecoderProbe probe_decoders(const Options& options);
  virtual std::optional<client::SessionRunner> start_host(client::RunnerConfig config, client::RepaintHook repaint);
  virtual std::optional<rfb::VncSession> start_vnc(rfb::VncParams params, client::RepaintHook repaint);
  // Sends Wake-on-LAN packets to the computer's MAC addresses, on a thread.
  virtual void wake(const store::Computer& computer);
  virtual Clock::time_point now() { return Clock::now(); }
  virtual int64_t unix_now();
  // Where received files are saved ("--files" aside).
  virtual std::filesystem::path download_dir();
  virtual std::string device_name(const Options& options);
  virtual client::Viewport viewport() { return {}; }
  // The window leaves full screen and the keyboard capture goes off.
  virtual void session_ended() {}
  // This PC's clipboard: text, a PNG picture, or nothing.
  virtual std::optional<client::ClipboardContent> read_clipboard() { return std::nullopt; }
};

// What session control reaches of the App.
struct SessionContext {
  store::Library* library = nullptr;
  store::SecretStore* secrets = nullptr;
  std::optional<std::string>* last_error = nullptr;
  std::function<store::DirectorySnapshot()> snapshot;
  std::shared_ptr<store::DesktopStore> desktop_store;
  const Options* options = nullptr;
  Language language = Language::English;
  client::RepaintHook repaint;
  std::optional<media::AudioQueue> audio_ring;
};

class SessionControl {
 public:
  SessionControl(SessionContext ctx, std::shared_ptr<SessionSeams> seams);

  ActiveSession session;
  // The computer the command line opened ("--vnc" or a launch link); only its
  // sessions are offered "--password".
  std::optional<std::string> password_target_id;

  void connect_computer(store::Computer computer);
  void connect_host(store::Computer computer, bool allow_fallback);
  void connect_address(std::string_view text);
  void start_host_session(std::vector<std::string> candidates, std::string display_name,
                          std::optional<proto::Key32> pinned, std::optional<store::Computer> computer,
                          bool allow_fallback);
  void open_vnc_session(store::Computer computer, std::optional<std::string> banner);
  // Restarts the VNC session of the window, with new credentials when given.
  void restart_vnc_session(std::optional<std::pair<std::string, std::string>> credentials);
  void end_session();
  void reconnect_session(uint32_t attempt, bool wake);

  // The host branch of a frame before the view: drains the runner's events
  // and makes a due reconnect. False when the frame ends there (the session
  // was replaced).
  bool host_frame_before_view();
  // The host branch after the view: fall-back, learnings, then the action.
  void host_frame_after_view(std::optional<HostViewAction> action);
  // A command of the host session's menu; nothing without a host session.
  void handle_session_action(SessionAction action);
  // The VNC branch after the view.
  void vnc_frame_after_view(std::optional<VncViewAction> action);

  HostSessionWindow* host() { return std::get_if<HostSessionWindow>(&session); }
  VncSessionWindow* vnc() { return std::get_if<VncSessionWindow>(&session); }
  SessionSeams& seams() { return *seams_; }
  const std::optional<media::DecoderProbe>& decoder_probe() const { return probe_; }

 private:
  SessionContext ctx_;
  std::shared_ptr<SessionSeams> seams_;
  std::optional<media::DecoderProbe> probe_;
};

}  // namespace vt::app
