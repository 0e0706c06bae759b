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

#include "command_line/options.h"
#include "input/view_transform.h"
#include "render/cursor_cache.h"
#include "session/host_session.h"
#include "session/session_plan.h"
#include "session/vnc_session.h"
#include "text/text_tables.h"
#include "vt/base/locked.h"
#include "vt/client/runner.h"
#include "vt/media/audio.h"
#include "vt/media/probe.h"
#include "vt/rfb/vnc_session.h"
#include "vt/store/desktop_store.h"
#include "vt/store/directory.h"
#include "vt/store/library.h"
#include "vt/store/secret_store.h"

namespace vt::app {

using ActiveSession = std::variant<std::monostate, HostSessionWindow, VncSessionWindow>;

// A command of the session menu that means the same for both protocols,
// applied to either window: the clipboard sync switch (the window's copy of
// the computer follows), pasting this PC's clipboard and the shortcut keys
// (only what the window may send: the paste starts reading the local
// clipboard, a later frame sends it, session/session_clipboard.h), and the
// statistics switch. False for the host-only commands, left to the caller.
bool apply_shared_session_action(HostSessionWindow& window, const SessionAction& action);
bool apply_shared_session_action(VncSessionWindow& window, const SessionAction& action);

// A size in pixels as the host session's initial remote size: each side
// clamped to 0..65535, the fraction cut (not a number: 0).
client::Viewport clamp_viewport(float width, float height);

// The outside world of session control.
struct SessionSeams {
  virtual ~SessionSeams() = default;
  virtual media::DecoderProbe probe_decoders(const Options& options);
  virtual std::optional<client::SessionRunner> start_host(client::RunnerConfig config, client::RepaintHook repaint);
  virtual std::optional<rfb::VncSession> start_vnc(rfb::VncParams params, client::RepaintHook repaint);
  // Sends Wake-on-LAN packets to the computer's MAC addresses on the wake
  // sender's thread "vantrel-wake".
  virtual void wake(const store::Computer& computer);
  virtual Clock::time_point now() { return Clock::now(); }
  virtual int64_t unix_now();
  // Where received files are saved ("--files" aside).
  virtual std::filesystem::path download_dir();
  virtual std::string device_name(const Options& options);
  // The size of the monitor that shows the window, in pixels; 0 x 0 when unknown.
  virtual client::Viewport viewport() { return {}; }
  // The window leaves full screen and the keyboard capture goes off.
  virtual void session_ended() {}
  // The cursor picture of a VNC server's cursor image, made in the window's
  // GL context; none without a window (the local pointer shows).
  virtual std::optional<CachedCursor> load_cursor(const rfb::RfbCursor&) { return std::nullopt; }
};

// What session control reaches of the App.
struct SessionContext {
  store::Library* library = nullptr;
  base::Locked<store::SecretStore>* secrets = nullptr;  // shared with the Tailscale state
  std::optional<std::string>* last_error = nullptr;
  std::function<store::DirectorySnapshot()> snapshot;
  std::shared_ptr<store::DesktopStore> desktop_store;
  const Options* options = nullptr;
  Language language = Language::English;
  client::RepaintHook repaint;
  // The queue of the App's audio output, once it exists.
  std::optional<media::AudioQueue> audio_ring;
  // Starts the App's audio output (the first host session does, whether its
  // sound is on or off) and gives its queue; none: sessions play no sound.
  std::function<media::AudioQueue()> start_audio;
  // This PC's clipboard, shared by the sessions' sync states; none: no sync.
  std::shared_ptr<platform::ClipboardBackend> clipboard;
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
  // Ends the host session and opens VNC to the same computer, with the
  // "using Screen Sharing" banner.
  void fall_back_to_vnc(store::Computer computer);

  // A frame before the view, for either session: drains the session's
  // events into its window and exchanges the clipboard (a VNC session polls
  // it while connected; the host's is written here and polled by the frame
  // engine), then makes a host session's due reconnect. False when the
  // frame ends there (the session was replaced).
  bool frame_before_view();
  // After the view, for either session: a host session's learnings and
  // fall-back first, then the view's action.
  void frame_after_view(std::optional<SessionViewAction> action);
  // A command of the session menu, for the session open now.
  void handle_session_action(SessionAction action);

  HostSessionWindow* host() { return std::get_if<HostSessionWindow>(&session); }
  VncSessionWindow* vnc() { return std::get_if<VncSessionWindow>(&session); }
  SessionSeams& seams() { return *seams_; }

 private:
  // The VNC sign-in form's credentials: restart with them, keep the user
  // name and (when asked) the password for the saved computer.
  void sign_in_vnc(VncSessionWindow& window, const SessionViewAction::SignIn& sign_in);

  SessionContext ctx_;
  std::shared_ptr<SessionSeams> seams_;
  std::optional<media::DecoderProbe> probe_;
};

}  // namespace vt::app
