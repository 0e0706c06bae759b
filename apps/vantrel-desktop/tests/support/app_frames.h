#pragma once
// The window's frame loop without a window, for peer tests: an App with
// session control over the real sessions, a frame whenever a session asks for
// a repaint (and at the latest every 100 ms, as the window's own timers do),
// the view's part played by the test (the pairing code allowed; whether the
// VNC session is connected), until a condition holds or a generous limit
// passes. Session control drains the sessions' events and exchanges the
// clipboard as in the window.
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/app.h"
#include "app/frame_engine.h"
#include "session/session_clipboard.h"
#include "vt/rfb/vnc_session.h"

namespace vt::app::testing {

class Wakeup {
 public:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // Returns once woken (since the last wait) or after `limit`.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

struct AppFrames {
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  App app;
  bool answer_pairing = true;
  bool vnc_connected = false;

  explicit AppFrames(std::shared_ptr<SessionSeams> seams = std::make_shared<SessionSeams>(),
                     std::shared_ptr<platform::ClipboardBackend> clipboard = nullptr) {
    // The first host session starts the App's audio output: it plays nowhere
    // unless a test chose a driver.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    app.options.ephemeral = true;
    app.options.four20 = true;
    app.clipboard = std::move(clipboard);
    app.library_view.repaint = std::make_shared<const std::function<void()>>([w = wakeup] { w->wake(); });
    install_session_control(app, std::move(seams));
  }
  ~AppFrames() {
    if (app.sessions) app.sessions->end_session();
  }
  AppFrames(const AppFrames&) = delete;
  AppFrames& operator=(const AppFrames&) = delete;

  SessionControl& sessions() { return *app.sessions; }

  // One frame: the engine, then the view's part and the branch after it.
  void frame() {
    if (!app_frame_engine(app, Clock::now())) return;
    if (HostSessionWindow* h = app.sessions->host()) {
      if (answer_pairing && h->pairing_code && !h->pairing_answered && h->handle() != nullptr) {
        h->handle()->send_pairing_answer(true);
        h->pairing_answered = true;
      }
      app.sessions->frame_after_view(std::nullopt);
    } else if (VncSessionWindow* v = app.sessions->vnc()) {
      vnc_connected = v->connected && !v->closed_text;
    }
  }

  // Frames until `done` holds (checked after each frame) or `limit` passed.
  bool until(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      frame();
      if (done()) return true;
      wakeup->wait(std::chrono::milliseconds(100));
    }
    return false;
  }
};

}  // namespace vt::app::testing
