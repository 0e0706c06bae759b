#pragma once
// The application object: the owner of all long-lived state of the window,
// built once by `create_app` before the first frame and driven by one
// `update` call per frame on the window's thread.
// It holds the library window's state (with discovery and the Tailscale
// state), session control with the open session, the renderers, the
// key capture and this PC's clipboard.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host_probes.h"
#include "command_line/options.h"
#include "library/library_view.h"
#include "render/screen_renderer.h"
#include "render/video_renderer.h"
#include "session/session_control.h"
#include "shell/window_shell.h"
#include "text/text_tables.h"
#include "vt/base/locked.h"
#include "vt/discovery/discovery.h"
#include "vt/media/audio.h"
#include "vt/platform/clipboard.h"
#include "vt/platform/key_stream.h"
#include "vt/store/desktop_store.h"
#include "vt/store/directory.h"
#include "vt/store/library.h"
#include "vt/store/protector.h"
#include "vt/store/secret_store.h"
#include "vt/store/tailscale.h"

namespace vt::app {

// The connection the command line or the settings ask for at start.
struct StartupConnection {
  enum class Kind : uint8_t { Address, Computer };
  Kind kind = Kind::Computer;
  std::string address;      // Address: the "--connect" text
  store::Computer computer; // Computer: the computer to connect
};

// The first that applies: "--connect"; "--vnc" (a new computer named by the
// whole text, its host and port parsed, screen sharing, "--user" as user name;
// not in the library); without a link, the most recently connected computer
// when the setting "reconnectLast" is "1"; with a link, the computer it
// resolves to.
std::optional<StartupConnection> startup_connection(const Options& options, const store::Library& library);

// What the window says at start about a launch link to a saved computer that
// the library doesn't hold: "No saved computer has the id {}." in `language`;
// none when there is no such link or the computer is saved.
std::optional<std::string> unknown_link_computer(const Options& options, const store::Library& library,
                                                 Language language);

class App {
 public:
  // One frame: draws the window's content into the current ImGui frame.
  void update();
  // The window is closing: ends the active session.
  void on_exit();

  Options options;
  std::shared_ptr<store::DesktopStore> desktop_store;
  LibraryView library_view;
  WindowShell* shell = nullptr;
  Language language = Language::English;
  // Taken by session control before the first frame.
  std::optional<StartupConnection> startup;
  // The one remote session and the code that drives it.
  std::unique_ptr<SessionControl> sessions;
  ProbeBook probes;
  AddressWatch addresses;
  ProbeLauncher probe_launcher = thread_probe_launcher();
  // Started by the first host session; lives as long as the App.
  std::optional<media::AudioOutput> audio_output;
  // This PC's clipboard, shared by the session windows' clipboard sync.
  std::shared_ptr<platform::ClipboardBackend> clipboard;
  // Made at window start in the window's GL context; the App is destroyed
  // before the window shell.
  std::unique_ptr<VideoResources> video_renderer;
  std::unique_ptr<VncScreenResources> vnc_renderer;
  platform::KeyboardHookGuard keyboard_hook;
};

// Builds the App's session control over its library view, stores and options;
// `seams` none: the real sessions.
void install_session_control(App& app, std::shared_ptr<SessionSeams> seams = nullptr);

// The start-up connection, once: a typed address or a computer; "--password"
// is offered only to a computer opened by "--vnc" or a launch link.
void run_startup_connection(App& app);

// Builds the App in its fixed order: theme, renderers, data folder, library,
// secrets, Tailscale credential, discovery, identity store, editor, start-up
// connection. Fails only when the GPU renderer is missing.
std::expected<std::unique_ptr<App>, StartError> create_app(WindowShell& shell, Options options, Language language);

}  // namespace vt::app
