// Files dragged over the window on X11: the XDND messages the drag source
// sends the window. It sends XdndEnter (with up to three offered types, or
// all of them in the source's XdndTypeList), XdndPosition while the pointer
// moves, and XdndLeave or XdndDrop at the end. SDL answers them itself (its
// XdndStatus accepts, it converts the selection on the drop) and reports only
// the dropped files; the hover comes from here.
#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>

#include "../file_drop_source.h"

namespace vt::platform {

struct FileDropSource::Impl {
  FileDropState* state = nullptr;
  unsigned long enter = 0, leave = 0, drop = 0, type_list = 0, uri_list = 0;  // X atoms
};

FileDropSource::FileDropSource(SDL_Window* /*window*/, FileDropState& state) : impl_(new Impl{&state}) {
  // The X server's client messages reach handle_event.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

FileDropSource::~FileDropSource() { delete impl_; }

bool FileDropSource::handle_event(const SDL_Event& e) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (e.type != SDL_SYSWMEVENT) return false;
  const SDL_SysWMmsg* m = e.syswm.msg;
  if (m == nullptr || m->subsystem != SDL_SYSWM_X11 || m->msg.x11.event.type != ClientMessage) return false;
  const XClientMessageEvent& c = m->msg.x11.event.xclient;
  Impl& d = *impl_;
  if (d.enter == 0) {
    d.enter = XInternAtom(c.display, "XdndEnter", False);
    d.leave = XInternAtom(c.display, "XdndLeave", False);
    d.drop = XInternAtom(c.display, "XdndDrop", False);
    d.type_list = XInternAtom(c.display, "XdndTypeList", False);
    d.uri_list = XInternAtom(c.display, "text/uri-list", False);
  }
  if (c.message_type == d.enter) {
    const auto source = static_cast<Window>(c.data.l[0]);
    bool files = false;
    if ((c.data.l[1] & 1) != 0) {
      // More than three types: the full list is a property of the source.
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(c.display, source, d.type_list, 0, 1024, False, XA_ATOM, &type, &format, &count,
                             &after, &data) == Success &&
          data != nullptr) {
        if (format == 32) {
          const auto* atoms = reinterpret_cast<const Atom*>(data);
          files = std::find(atoms, atoms + count, d.uri_list) != atoms + count;
        }
        XFree(data);
      }
    } else {
      for (int i = 2; i < 5; ++i) files = files || static_cast<unsigned long>(c.data.l[i]) == d.uri_list;
    }
    return d.state->set_hovering(files);
  }
  if (c.message_type == d.leave || c.message_type == d.drop) return d.state->set_hovering(false);
  return false;
#else
  (void)e;
  return false;
#endif
}

}  // namespace vt::platform
