// Files dragged over the window on Windows: an OLE drop target registered on
// the SDL window's HWND. OLE calls it on the window's thread, inside SDL's
// message pump, so the state's `changed` wakes the window's loop.
#include <windows.h>

#include <ole2.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include "../file_drop_source.h"
#include "ole_drop_target.h"

namespace vt::platform {

struct FileDropSource::Impl {
  HWND window = nullptr;
  bool ole = false;  // OleInitialize succeeded: one OleUninitialize owed
  bool registered = false;
  win::OleDropTarget* target = nullptr;
};

FileDropSource::FileDropSource(SDL_Window* window, FileDropState& state) : impl_(new Impl) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_WINDOWS) {
    return;
  }
  impl_->window = info.info.win.window;
  // A single-threaded apartment on the window's thread, as drag and drop needs.
  impl_->ole = SUCCEEDED(::OleInitialize(nullptr));
  if (!impl_->ole) return;
  impl_->target = new win::OleDropTarget(&state);
  impl_->registered = ::RegisterDragDrop(impl_->window, impl_->target) == S_OK;
}

FileDropSource::~FileDropSource() {
  if (impl_->registered) ::RevokeDragDrop(impl_->window);
  if (impl_->target != nullptr) {
    impl_->target->detach();
    impl_->target->Release();
  }
  if (impl_->ole) ::OleUninitialize();
  delete impl_;
}

// OLE's calls arrive through the window's messages, not as SDL events.
bool FileDropSource::handle_event(const SDL_Event&) { return false; }

}  // namespace vt::platform
