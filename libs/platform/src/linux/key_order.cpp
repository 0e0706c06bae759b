// Key order on X11: SDL's event filter sees every event before SDL queues it
// and before any event watch, the raw X key events included, which SDL hands
// out as system events just before it takes them itself.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/XKBlib.h>

#include <utility>

#include "../key_release_mender.h"
#include "vt/platform/key_order.h"
#include "vt/platform/key_stream.h"
#include "x_keycodes.h"

namespace vt::platform {
namespace {

struct OrderState {
  int guards = 0;
  SDL_threadID thread = 0;  // the window thread, which reads the X server's events
  KeyReleaseMender mender;
  bool putting_back = false;  // a release of ours is being queued
  // Whether the X server reports held keys without releases (SDL asks it
  // to); only then is every release a real one. Read at the first key.
  enum class Repeats { Unknown, Detectable, WithReleases } repeats = Repeats::Unknown;
};

OrderState& order() {
  static OrderState s;
  return s;
}

// The modifier a key holds down, as SDL counts it.
SDL_Keymod modifier_of(SDL_Keycode key) {
  switch (key) {
    case SDLK_LCTRL: return KMOD_LCTRL;
    case SDLK_RCTRL: return KMOD_RCTRL;
    case SDLK_LSHIFT: return KMOD_LSHIFT;
    case SDLK_RSHIFT: return KMOD_RSHIFT;
    case SDLK_LALT: return KMOD_LALT;
    case SDLK_RALT: return KMOD_RALT;
    case SDLK_LGUI: return KMOD_LGUI;
    case SDLK_RGUI: return KMOD_RGUI;
    case SDLK_MODE: return KMOD_MODE;
    default: return KMOD_NONE;
  }
}

// Queues the release SDL held back, with the modifiers it leaves; SDL's own
// modifier state follows, so the events after it carry them too.
void put_back_release(OrderState& s, SDL_Scancode code) {
  SDL_Event up{};
  up.type = SDL_KEYUP;
  up.key.state = SDL_RELEASED;
  up.key.keysym.scancode = code;
  up.key.keysym.sym = SDL_GetKeyFromScancode(code);
  const auto mod = static_cast<SDL_Keymod>(SDL_GetModState() & ~modifier_of(up.key.keysym.sym));
  SDL_SetModState(mod);
  up.key.keysym.mod = static_cast<Uint16>(mod);
  SDL_Window* focus = SDL_GetKeyboardFocus();
  up.key.windowID = focus != nullptr ? SDL_GetWindowID(focus) : 0;
  s.putting_back = true;
  SDL_PushEvent(&up);
  s.putting_back = false;
}

const XKeyEvent* raw_key_event(const SDL_Event& e) {
  if (e.type != SDL_SYSWMEVENT || e.syswm.msg == nullptr || e.syswm.msg->subsystem != SDL_SYSWM_X11) return nullptr;
  const XEvent& x = e.syswm.msg->msg.x11.event;
  return x.type == KeyPress || x.type == KeyRelease ? &x.xkey : nullptr;
}

int SDLCALL mend_keys(void* /*unused*/, SDL_Event* e) {
  OrderState& s = order();
  // Events other threads post (repaint requests) say nothing of the keys.
  if (s.putting_back || SDL_ThreadID() != s.thread) return 1;
  const XKeyEvent* raw = raw_key_event(*e);
  if (raw != nullptr && s.repeats == OrderState::Repeats::Unknown) {
    Bool detectable = False;
    XkbGetDetectableAutoRepeat(raw->display, &detectable);
    s.repeats = detectable ? OrderState::Repeats::Detectable : OrderState::Repeats::WithReleases;
  }
  if (s.repeats != OrderState::Repeats::Detectable) return 1;
  const KeyReleaseMender::Verdict v = s.mender.next_event(*e);
  if (v.release_first != SDL_SCANCODE_UNKNOWN) put_back_release(s, v.release_first);
  if (raw != nullptr) s.mender.raw_key(raw->keycode, raw->type == KeyPress);
  switch (v.action) {
    case KeyReleaseMender::Verdict::Action::NewPress: e->key.repeat = 0; break;
    case KeyReleaseMender::Verdict::Action::Drop: return 0;
    case KeyReleaseMender::Verdict::Action::Keep: break;
  }
  return 1;
}

}  // namespace

KeyOrderGuard& KeyOrderGuard::operator=(KeyOrderGuard&& other) noexcept {
  if (this != &other) {
    KeyOrderGuard old(std::move(*this));
    installed_ = std::exchange(other.installed_, false);
  }
  return *this;
}

KeyOrderGuard::~KeyOrderGuard() {
  if (!installed_ || --order().guards != 0) return;
  SDL_EventFilter filter = nullptr;
  void* data = nullptr;
  if (SDL_GetEventFilter(&filter, &data) == SDL_TRUE && filter == mend_keys) SDL_SetEventFilter(nullptr, nullptr);
}

KeyOrderGuard keep_key_order() {
  if ((SDL_WasInit(SDL_INIT_VIDEO) & SDL_INIT_VIDEO) == 0) return KeyOrderGuard{};
  OrderState& s = order();
  s.thread = SDL_ThreadID();
  if (s.guards++ == 0) {
    s.mender = KeyReleaseMender{};
    // SDL names the keys of an evdev keymap by their PC keyboard places.
    for (int code = SDL_SCANCODE_UNKNOWN + 1; code < SDL_NUM_SCANCODES; ++code) {
      const std::optional<uint16_t> set1 = set1_from_sdl_scancode(code);
      const uint32_t keycode = set1 ? xkb_keycode_for_scancode(*set1) : 0;
      if (keycode != 0) s.mender.expect(keycode, static_cast<SDL_Scancode>(code));
    }
    s.repeats = OrderState::Repeats::Unknown;
    // The raw X events come as system events.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    SDL_SetEventFilter(mend_keys, nullptr);
  }
  return KeyOrderGuard{true};
}

}  // namespace vt::platform
