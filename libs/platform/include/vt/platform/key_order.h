#pragma once
// Keys typed at full speed reach the window whole. Every press and release
// the window system delivered reaches SDL's event queue, and so the event
// watches (the key stream's among them) and the widgets, in order, with the
// modifiers of its moment: where SDL's X11 back end merges a release and the
// next press of the same key into a repeat, the release is put back in its
// place and the press counts as a new one. A key that is really held still
// repeats as SDL reports it (the X server sends no release for it).
//
// On Windows there is nothing to mend: SDL's back end and the keyboard hook
// report each key as Windows does, and the guard does nothing.
namespace vt::platform {

// Keeps the mending on; dropping it ends it. Move-only.
class KeyOrderGuard {
 public:
  KeyOrderGuard() = default;
  explicit KeyOrderGuard(bool installed) : installed_(installed) {}
  KeyOrderGuard(KeyOrderGuard&& other) noexcept : installed_(other.installed_) { other.installed_ = false; }
  KeyOrderGuard& operator=(KeyOrderGuard&& other) noexcept;
  KeyOrderGuard(const KeyOrderGuard&) = delete;
  KeyOrderGuard& operator=(const KeyOrderGuard&) = delete;
  ~KeyOrderGuard();
  bool installed() const { return installed_; }

 private:
  bool installed_ = false;
};

// Starts mending the key events of this thread's windows. Call it on the
// window thread (the one that reads SDL's events) once SDL's video subsystem
// is up; several guards share one mending. Empty without SDL's video.
KeyOrderGuard keep_key_order();

}  // namespace vt::platform
