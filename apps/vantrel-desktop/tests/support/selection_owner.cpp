/*
 * Owns the CLIPBOARD selection of the default X display from a hidden 1x1 window and answers
 * requests on a background thread. The constructor opens the display, interns the atoms, takes
 * ownership and starts serve. Each round, serve handles pending events, answers kept requests once
 * the gate is open, and writes the next INCR part of every transfer whose requestor deleted the
 * last part and whose pause has passed; it then polls the connection for up to 10 ms. After
 * start-up only that thread uses the display, and the test reaches it through atomics.
 */
#include "selection_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace vt::app::testing {

using Clock = std::chrono::steady_clock;

struct SelectionOwner::Impl {
  SelectionOwnerOptions options;
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard = 0, targets = 0, utf8 = 0, incr = 0;
  std::atomic<int> parts{0};
  std::atomic<int> requests{0};
  std::atomic<bool> gate_open{false};
  std::vector<XSelectionRequestEvent> kept;  // by a gated owner, until the gate opens
  std::jthread thread;

  // One INCR transfer in progress.
  struct Transfer {
    Window requestor = 0;
    Atom property = 0;
    std::size_t offset = 0;
    bool waiting = false;  // the requestor has not taken the last part yet
    // The earliest time the next part may be written. taken sets it to the deletion time plus the
    // pause.
    Clock::time_point next{};
    bool done = false;
  };
  std::vector<Transfer> transfers;

  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == SelectionRequest) {
          ++requests;
          if (options.gated && !gate_open.load()) {
            kept.push_back(ev.xselectionrequest);
          } else {
            answer(ev.xselectionrequest);
          }
        }
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) taken(ev.xproperty);
      }
      if (gate_open.load() && !kept.empty()) {
        for (const auto& req : std::exchange(kept, {})) answer(req);
      }
      const auto now = Clock::now();
      for (auto& t : transfers) {
        if (t.done || t.waiting || now < t.next) continue;
        // Example: 150 bytes of text with part 64 gives parts of 64, 64, 22 and then 0. The
        // zero-length write ends the INCR transfer and marks it done, so parts reaches 4.
        const std::size_t n = std::min(options.part, options.text.size() - t.offset);
        XChangeProperty(dpy, t.requestor, t.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(options.text.data() + t.offset), static_cast<int>(n));
        t.offset += n;
        t.waiting = true;
        if (n == 0) t.done = true;
        ++parts;
        XFlush(dpy);
      }
      // A finished transfer is dropped right after its empty part is written, without waiting for
      // that part to be deleted.
      std::erase_if(transfers, [](const Transfer& t) { return t.done; });
      // Sleeps at most 10 ms unless the X connection has input, so pauses are kept only to about
      // that precision.
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&fd, 1, 10);
    }
  }

  void taken(const XPropertyEvent& e) {
    for (auto& t : transfers) {
      // Only the requestor deleting this transfer's property releases the next part; other
      // PropertyNotify events leave it waiting.
      if (t.requestor == e.window && t.property == e.atom && t.waiting) {
        t.waiting = false;
        t.next = Clock::now() + options.pause;
      }
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    // The property stays None unless the target is matched below, so any other target is refused.
    XSelectionEvent reply{SelectionNotify, 0, True, dpy, req.requestor, req.selection, req.target, None, req.time};
    if (req.target == targets) {
      // Xlib takes format-32 property data as an array of long, hence long rather than Atom-sized
      // ints.
      std::vector<long> atoms{static_cast<long>(targets), static_cast<long>(utf8)};
      XChangeProperty(dpy, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply.property = req.property;
    } else if (req.target == utf8) {
      // INCR: the size, then the parts as the requestor deletes each.
      XSelectInput(dpy, req.requestor, PropertyChangeMask);
      long size = static_cast<long>(options.text.size());
      XChangeProperty(dpy, req.requestor, req.property, incr, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      // Starts in the waiting state, so the first part is written only after the requestor deletes
      // the INCR size property.
      transfers.push_back(Transfer{req.requestor, req.property, 0, true, {}, false});
      reply.property = req.property;
    }
    XEvent out{};
    out.xselection = reply;
    XSendEvent(dpy, req.requestor, False, NoEventMask, &out);
    XFlush(dpy);
  }
};

SelectionOwner::SelectionOwner(SelectionOwnerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.options = std::move(options);
  d.dpy = XOpenDisplay(nullptr);
  // Without a display the owner does nothing: no thread starts and both counters stay 0.
  if (d.dpy == nullptr) return;
  d.win = XCreateSimpleWindow(d.dpy, DefaultRootWindow(d.dpy), 0, 0, 1, 1, 0, 0, 0);
  d.clipboard = XInternAtom(d.dpy, "CLIPBOARD", False);
  d.targets = XInternAtom(d.dpy, "TARGETS", False);
  d.utf8 = XInternAtom(d.dpy, "UTF8_STRING", False);
  d.incr = XInternAtom(d.dpy, "INCR", False);
  XSetSelectionOwner(d.dpy, d.clipboard, d.win, CurrentTime);
  XSync(d.dpy, False);
  // Started after XSync, so ownership is in place before any request is served. d sits in the
  // heap-held Impl, so the reference stays valid after the constructor returns.
  d.thread = std::jthread([&d](std::stop_token stop) { d.serve(stop); });
}

SelectionOwner::~SelectionOwner() {
  // Joins before closing the display so that serve never uses a closed connection.
  if (impl_->thread.joinable()) {
    impl_->thread.request_stop();
    impl_->thread.join();
  }
  if (impl_->dpy != nullptr) XCloseDisplay(impl_->dpy);
}

int SelectionOwner::parts_sent() const { return impl_->parts.load(); }

int SelectionOwner::requests_heard() const { return impl_->requests.load(); }

void SelectionOwner::open_gate() { impl_->gate_open.store(true); }

}  // namespace vt::app::testing
