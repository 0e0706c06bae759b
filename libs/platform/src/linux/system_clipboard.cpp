/*
 * Owns and reads the X CLIPBOARD selection on a dedicated thread, with its own Xlib connection and
 * an input-only window. Callers never touch X: call() and the async methods post closures to a
 * queue and wake the thread through an eventfd. The thread's loop handles X events, runs the
 * tasks, drops stalled transfers, then sleeps in poll on the X socket and the eventfd. As owner it
 * answers requests from the data in Owned, sending large data in INCR parts; as reader it converts
 * TARGETS, then the best text or picture target offered. XFixes owner-change notices bump a
 * counter that callers poll.
 */
#include "vt/platform/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "vt/base/thread.h"
#include "vt/base/utf8.h"

namespace vt::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The error text for every write that cannot be made: unsupported content, a lost claim, a stalled
// thread or no display.
constexpr const char* kBusy = "the clipboard is busy";

// Errors on our own connections (a requestor window that went away while we
// answered it) are expected and ignored; others go to the handler that was
// there before. Xlib's default handler would end the process.
std::mutex g_displays_mutex;
// The displays opened by X11Clipboard instances; errors on any of them are dropped.
std::set<Display*> g_displays;
// The handler that was installed before ours, saved once; when it is null, other errors are
// ignored too.
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_displays_mutex);
    if (g_displays.contains(display)) return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void register_display(Display* display) {
  static std::once_flag once;
  // The handler is swapped once per process, however many clipboards open.
  std::call_once(once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
  std::lock_guard lock(g_displays_mutex);
  g_displays.insert(display);
}

void unregister_display(Display* display) {
  std::lock_guard lock(g_displays_mutex);
  g_displays.erase(display);
}

// What we own: the data of each target we offer.
struct Owned {
  // The server time at which ownership was taken; requests dated earlier are refused. It is
  // CurrentTime when that time could not be learned.
  Time time = CurrentTime;
  ClipboardContent content;
  // Shared pointers let several targets and any INCR sends in progress use one buffer.
  std::vector<std::pair<Atom, std::shared_ptr<const Bytes>>> targets;  // target -> data
  std::vector<Atom> types;                                               // the property type of each
};

// A large answer sent in parts, one each time the requestor deletes the property.
struct IncrSend {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const Bytes> data;
  // Bytes already sent; each deletion sends up to chunk more.
  std::size_t offset = 0;
  bool done = false;  // the last, empty part is out
  // Moved ten answer timeouts ahead each time a part goes out; a requestor silent past it is
  // dropped.
  Clock::time_point deadline;
};

// Refused: no data in the answer or no property; Timeout: no answer in time; TooLarge: over the
// caller's limit. Only Timeout reaches callers as something other than nothing.
enum class Failure { Refused, Timeout, TooLarge };

struct Received {
  Atom type = None;
  // 8, 16 or 32 as the server reports it; data already holds client-side element sizes.
  int format = 0;
  Bytes data;
};

}  // namespace

struct X11Clipboard::Impl {
  X11ClipboardOptions options;
  Display* dpy = nullptr;
  Window win = None;
  // -1 without XFixes, and then sequence_number is unavailable.
  int fixes_event_base = -1;
  // Written by callers to end the thread's poll.
  int wake_fd = -1;
  // The largest data written as a single property; anything larger goes by INCR.
  std::size_t chunk = 0;
  // Counts the owner changes of CLIPBOARD seen through XFixes, our own included.
  std::atomic<uint32_t> sequence{0};
  // Mirrors whether owned is set, for readers on other threads.
  std::atomic<bool> owning{false};
  std::atomic<bool> stopping{false};

  std::mutex tasks_mutex;
  std::deque<std::function<void()>> tasks;
  std::mutex call_mutex;  // one caller at a time

  // Thread state.
  std::optional<Owned> owned;
  // owned and sends are only read and written on the clipboard thread, so no lock guards them.
  std::vector<IncrSend> sends;

  // property receives conversions and time_property is used to learn the server time; both live on
  // our own window.
  Atom clipboard{}, targets{}, incr{}, utf8_string{}, text_plain_utf8{}, text{}, timestamp{}, png{}, bmp{},
      password_hint{}, property{}, time_property{}, atom_pair{};

  std::jthread thread;

  // Only the eventfd is closed here; once the thread has started, run() closes the display when it
  // ends.
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  Atom intern(const char* name) { return XInternAtom(dpy, name, False); }

  void init_atoms() {
    clipboard = intern("CLIPBOARD");
    targets = intern("TARGETS");
    incr = intern("INCR");
    utf8_string = intern("UTF8_STRING");
    text_plain_utf8 = intern("text/plain;charset=utf-8");
    text = intern("TEXT");
    timestamp = intern("TIMESTAMP");
    png = intern("image/png");
    bmp = intern("image/bmp");
    password_hint = intern("x-kde-passwordManagerHint");
    property = intern("VANTREL_CLIPBOARD");
    time_property = intern("VANTREL_TIME");
  }

  // ---- the thread's loop ----

  void run(std::stop_token stop) {
    // Each pass handles queued X events, runs caller tasks, drops stalled sends and flushes
    // replies, in that order.
    while (!stop.stop_requested() && !stopping.load()) {
      drain_events();
      run_tasks();
      expire_sends();
      XFlush(dpy);
      // Xlib may have read events into its queue while flushing; poll on the socket would not see
      // those, so the loop runs again instead of sleeping.
      if (XPending(dpy) > 0) continue;
      // Asleep until X tells us something (a request, an owner change) or a
      // caller posts work; only a large answer in progress has a deadline.
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, sleep_ms());
      // Reading resets the eventfd counter, so several posts amount to one wake and the next poll
      // can sleep.
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
      }
    }
    run_tasks();  // callers still waiting get their answers
    // Teardown runs on this thread, which owns the display; it is unregistered before closing so
    // the error handler's set never names a closed display.
    XDestroyWindow(dpy, win);
    XFlush(dpy);
    unregister_display(dpy);
    XCloseDisplay(dpy);
    dpy = nullptr;
  }

  // Until the earliest deadline of a large answer in progress; -1: none.
  int sleep_ms() const {
    // -1 makes poll wait with no limit. E.g. a deadline 2.3 ms away rounds up to 3, one already
    // passed gives 0, and anything beyond a minute is capped at 60000.
    if (sends.empty()) return -1;
    auto first = std::min_element(sends.begin(), sends.end(), [](const IncrSend& a, const IncrSend& b) {
                   return a.deadline < b.deadline;
                 })->deadline;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  // The lock covers only the queue; the eventfd write after it wakes a sleeping poll, and its
  // result is ignored.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(tasks_mutex);
      tasks.push_back(std::move(task));
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Each task runs with the queue unlocked, so a task can post more tasks and they run in the same
  // drain.
  void run_tasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(tasks_mutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  void drain_events() {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      handle(ev);
    }
  }

  // Waits for an event that `wanted` accepts, handling every other event on
  // the way; nothing at the deadline.
  std::optional<XEvent> wait_event(const std::function<bool(const XEvent&)>& wanted, Clock::time_point deadline) {
    // Events that don't match are handled as usual, so other requestors still get answers during
    // the wait. Each poll lasts 1 to 200 ms, so the stopping flag is seen and a near deadline does
    // not spin.
    for (;;) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (wanted(ev)) return ev;
        handle(ev);
      }
      auto now = Clock::now();
      if (now >= deadline || stopping.load()) return std::nullopt;
      XFlush(dpy);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::clamp<long long>(left, 1, 200)));
    }
  }

  void handle(const XEvent& ev) {
    // XFixes events are checked first, since their type code is only known at run time as the
    // extension's base plus an offset.
    if (fixes_event_base >= 0 && ev.type == fixes_event_base + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (n.selection == clipboard) sequence.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        // Losing ownership drops the offered data; a clear for another window or selection is
        // ignored.
        if (ev.xselectionclear.selection == clipboard && ev.xselectionclear.window == win) {
          owned.reset();
          owning.store(false);
        }
        break;
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case PropertyNotify:
        // A deleted property on a requestor window is the signal to send its next INCR part.
        if (ev.xproperty.state == PropertyDelete) advance_send(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  // ---- owning the selection ----

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.property = None;
    reply.time = req.time;
    // A requestor that names no property gets the answer in a property named after the target.
    const Atom prop = req.property == None ? req.target : req.property;
    // Served only while we hold data, the request names our window, and its time is not earlier
    // than our claim; CurrentTime on either side skips the time check. Everything else gets
    // property None, a refusal.
    const bool ours = req.selection == clipboard && owned && req.owner == win &&
                      (req.time == CurrentTime || owned->time == CurrentTime || req.time >= owned->time);
    if (ours) {
      if (req.target == targets) {
        // TARGETS always lists TARGETS and TIMESTAMP first, then each data target in order.
        std::vector<long> list{static_cast<long>(targets), static_cast<long>(timestamp)};
        for (auto& [atom, data] : owned->targets) list.push_back(static_cast<long>(atom));
        XChangeProperty(dpy, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = prop;
      } else if (req.target == timestamp) {
        long t = static_cast<long>(owned->time);
        XChangeProperty(dpy, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.property = prop;
      } else {
        for (std::size_t i = 0; i < owned->targets.size(); ++i) {
          if (owned->targets[i].first != req.target) continue;
          // Only the first matching target is sent; a target we don't offer leaves property None.
          send_data(req.requestor, prop, owned->types[i], owned->targets[i].second);
          reply.property = prop;
          break;
        }
      }
    }
    XEvent out{};
    out.xselection = reply;
    // The notice goes out after the property is written, INCR included; the INCR parts follow as
    // the requestor deletes the property.
    XSendEvent(dpy, req.requestor, False, NoEventMask, &out);
    XFlush(dpy);
  }

  void send_data(Window requestor, Atom prop, Atom type, const std::shared_ptr<const Bytes>& data) {
    if (data->size() <= chunk) {
      XChangeProperty(dpy, requestor, prop, type, 8, PropModeReplace, data->data(), static_cast<int>(data->size()));
      return;
    }
    // Large: announce INCR with the size, then one part per deletion.
    std::erase_if(sends, [&](const IncrSend& s) { return s.requestor == requestor && s.property == prop; });
    // Watching the requestor's property changes is what delivers the deletions that drive
    // advance_send.
    XSelectInput(dpy, requestor, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(dpy, requestor, prop, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
    sends.push_back({requestor, prop, type, data, 0, false, Clock::now() + options.answer_timeout * 10});
  }

  void advance_send(Window window, Atom prop) {
    auto it = std::find_if(sends.begin(), sends.end(),
                           [&](const IncrSend& s) { return s.requestor == window && s.property == prop; });
    if (it == sends.end()) return;
    if (it->done) {
      finish_send(it);
      return;
    }
    // Sends what is left, up to chunk. E.g. 2.5 MiB with a 1 MiB chunk goes out as 1, 1 and 0.5
    // MiB, then an empty part that sets done; the deletion after that one ends the send.
    const std::size_t n = std::min(chunk, it->data->size() - it->offset);
    XChangeProperty(dpy, window, prop, it->type, 8, PropModeReplace, it->data->data() + it->offset,
                    static_cast<int>(n));
    it->offset += n;
    if (n == 0) it->done = true;  // the empty part ends the transfer
    it->deadline = Clock::now() + options.answer_timeout * 10;
    XFlush(dpy);
  }

  void finish_send(std::vector<IncrSend>::iterator it) {
    Window window = it->requestor;
    sends.erase(it);
    bool other = std::any_of(sends.begin(), sends.end(), [&](const IncrSend& s) { return s.requestor == window; });
    // Interest in the requestor's properties is dropped only when no other transfer to it remains,
    // and never for our own window.
    if (!other && window != win) XSelectInput(dpy, window, NoEventMask);
  }

  // A requestor that stopped taking parts is given up.
  void expire_sends() {
    auto now = Clock::now();
    for (auto it = sends.begin(); it != sends.end();) {
      if (it->deadline <= now) {
        finish_send(it);
        // finish_send invalidates iterators, so the scan starts again from the front after each
        // removal.
        it = sends.begin();
      } else {
        ++it;
      }
    }
  }

  Time server_time() {
    // Appending zero bytes changes nothing, yet the server still sends a PropertyNotify carrying
    // its current time; ownership is claimed at that time.
    XChangeProperty(dpy, win, time_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    auto ev = wait_event(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == time_property;
        },
        Clock::now() + options.answer_timeout);
    // With no notice in time, CurrentTime is used.
    return ev ? ev->xproperty.time : CurrentTime;
  }

  std::optional<std::string> take_selection(Owned next) {
    const Time t = server_time();
    XSetSelectionOwner(dpy, clipboard, win, t);
    // Reading the owner back confirms the claim, since another client may have taken the selection
    // meanwhile.
    if (XGetSelectionOwner(dpy, clipboard) != win) return std::string(kBusy);
    next.time = t;
    owned = std::move(next);
    owning.store(true);
    // Count our own owner change before the caller reads the counter.
    XSync(dpy, False);
    drain_events();
    return std::nullopt;
  }

  // ---- reading ----

  std::expected<Received, Failure> convert(Atom target, std::size_t limit, Clock::time_point overall) {
    // Each step waits at most one answer timeout, and never past the overall read deadline.
    auto step_deadline = [&] { return std::min(overall, Clock::now() + options.answer_timeout); };
    // Clearing the property first keeps a value left by an earlier conversion from being read as
    // this answer.
    XDeleteProperty(dpy, win, property);
    XConvertSelection(dpy, clipboard, target, property, win, CurrentTime);
    XFlush(dpy);
    auto notify = wait_event(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.selection == clipboard &&
                 e.xselection.target == target;
        },
        step_deadline());
    if (!notify) return std::unexpected(Failure::Timeout);
    if (notify->xselection.property == None) return std::unexpected(Failure::Refused);

    // Reading deletes the property, which under INCR tells the owner to send the first part.
    auto first = read_property(limit, true);
    if (!first) return first;
    if (first->type != incr) return first;

    // INCR: the size announced is a lower bound; parts follow, each after we
    // deleted the last one, until an empty part.
    if (first->data.size() >= sizeof(long)) {
      long announced = 0;
      std::memcpy(&announced, first->data.data(), sizeof announced);
      // Only a positive announced size is checked; any other value is left to the limit on each
      // part.
      if (announced > 0 && static_cast<uint64_t>(announced) > limit) return std::unexpected(Failure::TooLarge);
    }
    Received all;
    for (;;) {
      auto ev = wait_event(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          },
          step_deadline());
      if (!ev) return std::unexpected(Failure::Timeout);
      // Each part is read against what remains of the limit, so the parts together never exceed
      // it: with a 1 MiB limit and 900 KiB gathered, 124 KiB more is allowed.
      auto part = read_property(limit - all.data.size(), true);
      if (!part) {
        if (part.error() == Failure::Refused) continue;  // a stale notice: no property now
        return part;
      }
      // A value typed INCR here carries no data and is skipped.
      if (part->type == incr) continue;
      if (part->data.empty()) break;
      // The type and format kept are those of the last non-empty part.
      all.type = part->type;
      all.format = part->format;
      all.data.insert(all.data.end(), part->data.begin(), part->data.end());
    }
    return all;
  }

  // Our property, whole (deleted when `remove`); Refused when it is absent.
  std::expected<Received, Failure> read_property(std::size_t limit, bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // This first read asks for zero length, only to learn the type and, in after, the byte count.
    if (XGetWindowProperty(dpy, win, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
        Success) {
      return std::unexpected(Failure::Refused);
    }
    if (data) XFree(data);
    if (type == None) return std::unexpected(Failure::Refused);
    // An INCR property is small and exempt; any other data over the limit is deleted unread.
    if (type != incr && after > limit) {
      XDeleteProperty(dpy, win, property);
      return std::unexpected(Failure::TooLarge);
    }
    data = nullptr;
    // Length is counted in 32-bit units, so bytes are rounded up: 10 bytes ask for (10 + 3) / 4 =
    // 3 units.
    if (XGetWindowProperty(dpy, win, property, 0, static_cast<long>((after + 3) / 4), remove ? True : False,
                           AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
      return std::unexpected(Failure::Refused);
    }
    Received out;
    out.type = type;
    out.format = format;
    if (data) {
      // Xlib returns 32-bit items as longs and 16-bit items as shorts, so bytes are items times
      // the client type size; an unknown format copies nothing.
      const std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : format == 32 ? sizeof(long) : 0;
      out.data.assign(data, data + items * unit);
      XFree(data);
    }
    return out;
  }

  ClipboardContent read() {
    const Clock::time_point overall = Clock::now() + options.read_timeout;
    // Checking the owner first lets a read of our own copy skip X conversion.
    const Window owner = XGetSelectionOwner(dpy, clipboard);
    if (owner == None) return ClipboardContent::nothing();
    if (owner == win) return owned ? owned->content : ClipboardContent::nothing();

    // Nothing when a step fails; the owner that didn't answer in time is told apart.
    const auto failed = [](Failure f) {
      return f == Failure::Timeout ? ClipboardContent::unanswered() : ClipboardContent::nothing();
    };
    // The target list is capped at 1 MiB.
    auto list = convert(targets, 1 << 20, overall);
    if (!list) return failed(list.error());
    // A target list that isn't 32-bit atoms counts as nothing offered.
    if (list->format != 32) return ClipboardContent::nothing();
    std::vector<Atom> offered;
    // Atoms arrive as longs, one every sizeof(long) bytes; a trailing partial entry is ignored.
    for (std::size_t i = 0; i + sizeof(long) <= list->data.size(); i += sizeof(long)) {
      long atom = 0;
      std::memcpy(&atom, list->data.data() + i, sizeof atom);
      offered.push_back(static_cast<Atom>(atom));
    }
    auto offers = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };

    // A password manager's copy is never read; a hint that can't be read
    // counts as set.
    if (offers(password_hint)) {
      auto hint = convert(password_hint, 4096, overall);
      if (!hint) return failed(hint.error());
      std::string value(hint->data.begin(), hint->data.end());
      if (value == "secret") return ClipboardContent::nothing();
    }

    // Text comes before pictures, and UTF-8 before Latin-1; the first text target offered decides,
    // even when its value is empty.
    for (Atom t : {utf8_string, text_plain_utf8, static_cast<Atom>(XA_STRING)}) {
      if (!offers(t)) continue;
      auto got = convert(t, kClipboardReadTextLimit, overall);
      if (!got) return failed(got.error());
      // Text stops at the first NUL byte.
      auto end = std::find(got->data.begin(), got->data.end(), uint8_t{0});
      std::span<const uint8_t> bytes(got->data.data(), static_cast<std::size_t>(end - got->data.begin()));
      if (t == XA_STRING) return ClipboardContent::text(base::latin1_to_utf8(bytes));
      return ClipboardContent::text(base::utf8_lossy(bytes));
    }
    if (offers(png)) {
      auto got = convert(png, kClipboardPngLimit, overall);
      if (!got) return failed(got.error());
      if (got->data.empty()) return ClipboardContent::nothing();
      return ClipboardContent::image(std::move(got->data));
    }
    if (offers(bmp)) {
      // The limit leaves room for the file header on top of the bitmap limit; the picture is then
      // encoded as PNG and refused if that exceeds the PNG limit.
      auto got = convert(bmp, kClipboardBitmapLimit + kBmpFileHeaderSize, overall);
      if (!got) return failed(got.error());
      auto dib = bmp_file_to_dib(got->data);
      if (!dib) return ClipboardContent::nothing();
      auto picture = dib_to_rgba(*dib);
      if (!picture) return ClipboardContent::nothing();
      // The BMP bytes are released before encoding, so they are not held alongside the PNG.
      got->data = Bytes();
      auto encoded = rgba_to_png(*picture);
      if (!encoded || encoded->size() > kClipboardPngLimit) return ClipboardContent::nothing();
      return ClipboardContent::image(std::move(*encoded));
    }
    return ClipboardContent::nothing();
  }

  // What we offer for a text or a picture; nothing for anything else.
  std::optional<Owned> make_owned(const ClipboardContent& content) {
    Owned next;
    next.content = content;
    if (auto* words = content.as_text()) {
      auto utf8 = std::make_shared<const Bytes>(words->begin(), words->end());
      auto latin1 = std::make_shared<const Bytes>(base::utf8_to_latin1(*words));
      // UTF8_STRING and TEXT share one UTF-8 buffer, and TEXT is answered with the UTF8_STRING
      // type; STRING gets Latin-1, converted once.
      next.targets = {{utf8_string, utf8}, {text, utf8}, {XA_STRING, latin1}};
      next.types = {utf8_string, utf8_string, XA_STRING};
    } else if (auto* picture = content.as_image()) {
      next.targets = {{png, std::make_shared<const Bytes>(*picture)}};
      next.types = {png};
      // A bitmap too, for programs that don't read PNG; a PNG that doesn't
      // decode is offered alone.
      if (auto dib = png_to_dib(*picture)) {
        next.targets.push_back({bmp, std::make_shared<const Bytes>(dib_to_bmp_file(*dib))});
        next.types.push_back(bmp);
      }
    } else {
      return std::nullopt;
    }
    return next;
  }

  // None without XFixes, since owner changes by other clients would go unseen.
  std::optional<uint32_t> current_sequence() const {
    if (fixes_event_base < 0) return std::nullopt;
    return sequence.load();
  }

  // ---- calls from the caller's thread ----

  template <typename T>
  std::optional<T> call(std::function<T()> work) {
    // Only one synchronous call is in flight at a time; the async methods post without this lock.
    std::lock_guard serial(call_mutex);
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The promise is shared, so the task can still set it after call() has stopped waiting and
    // returned.
    post([promise, work = std::move(work)] { promise->set_value(work()); });
    // The thread keeps its own deadlines; this bound only guards against a
    // thread that stopped.
    if (future.wait_for(options.read_timeout + options.answer_timeout * 2 + std::chrono::seconds(5)) !=
        std::future_status::ready) {
      // nullopt after the bound; the task may still run later, and its result is then dropped.
      return std::nullopt;
    }
    return future.get();
  }
};

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open(X11ClipboardOptions options) {
  // XInitThreads must run before other Xlib calls for a connection to be used from the clipboard
  // thread.
  XInitThreads();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // An empty name makes Xlib use DISPLAY, and the error message then shows DISPLAY's value.
  const char* name = impl->options.display.empty() ? nullptr : impl->options.display.c_str();
  impl->dpy = XOpenDisplay(name);
  if (!impl->dpy) {
    const char* shown = name ? name : std::getenv("DISPLAY");
    return std::unexpected("can't open the X display " + std::string(shown ? shown : ""));
  }
  // Registered at once, so errors from the setup requests below are dropped too.
  register_display(impl->dpy);
  Display* dpy = impl->dpy;
  impl->init_atoms();
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  // A 1×1 input-only window at −10,−10 that serves as selection owner and property holder and
  // watches its own property changes.
  impl->win = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attributes);
  int error_base = 0;
  // Without XFixes, owner changes are not seen and the sequence number is unavailable.
  if (XFixesQueryExtension(dpy, &impl->fixes_event_base, &error_base)) {
    XFixesSelectSelectionInput(dpy, impl->win, impl->clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  } else {
    impl->fixes_event_base = -1;
  }
  long max_request = XExtendedMaxRequestSize(dpy);
  if (max_request == 0) max_request = XMaxRequestSize(dpy);
  // The request size is counted in 4-byte units, and 1024 bytes are left for the request's own
  // fields: 65535 units give 262140 − 1024 = 261116 bytes. A configured chunk is capped at that
  // size, and the default is the lesser of it and 1 MiB.
  const std::size_t largest = static_cast<std::size_t>(max_request) * 4 - 1024;
  impl->chunk = impl->options.incr_chunk ? std::min(impl->options.incr_chunk, largest)
                                         : std::min<std::size_t>(largest, std::size_t{1} << 20);
  // The sync makes sure the window, atoms and selection input exist on the server before the
  // thread starts.
  XSync(dpy, False);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    unregister_display(dpy);
    XCloseDisplay(dpy);
    return std::unexpected(std::string("can't make an event descriptor"));
  }
  // The thread holds a raw pointer; the destructor joins it before impl_ is freed.
  Impl* raw = impl.get();
  impl->thread = base::spawn_named("vantrel-clip", [raw](std::stop_token stop) { raw->run(stop); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The stopping flag plus an eventfd write wakes the thread even from a poll with no limit; join
// waits until it has closed the display.
X11Clipboard::~X11Clipboard() {
  impl_->stopping.store(true);
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
  impl_->thread.request_stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Both read atomics and never go through the thread.
std::optional<uint32_t> X11Clipboard::sequence_number() { return impl_->current_sequence(); }

bool X11Clipboard::owns_selection() { return impl_->owning.load(); }

ClipboardContent X11Clipboard::read_content() {
  // A thread that doesn't answer within call()'s bound reads as nothing.
  auto result = impl_->call<ClipboardContent>([this] { return impl_->read(); });
  return result ? std::move(*result) : ClipboardContent::nothing();
}

std::optional<std::string> X11Clipboard::write_content(const ClipboardContent& content) {
  // The data of each target is made here, off the clipboard's thread.
  auto next = impl_->make_owned(content);
  // Content that is neither text nor a picture is refused.
  if (!next) return std::string(kBusy);
  Impl& d = *impl_;
  auto result = d.call<std::optional<std::string>>(
      [&d, next = std::move(*next)]() mutable { return d.take_selection(std::move(next)); });
  // A call that ran out of time reports busy.
  return result ? std::move(*result) : std::optional<std::string>(kBusy);
}

void X11Clipboard::read_content_async(std::function<void(ClipboardContent)> done) {
  Impl* d = impl_.get();
  // done runs on the clipboard thread, not the caller's.
  d->post([d, done = std::move(done)] { done(d->read()); });
}

void X11Clipboard::write_content_async(ClipboardContent content, std::function<void(ClipboardWriteResult)> done) {
  Impl* d = impl_.get();
  d->post([d, content = std::move(content), done = std::move(done)] {
    std::optional<std::string> error = std::string(kBusy);
    // Unlike write_content, the offered data is made on the clipboard thread.
    if (auto next = d->make_owned(content)) error = d->take_selection(std::move(*next));
    done(ClipboardWriteResult{std::move(error), d->current_sequence()});
  });
}

namespace {

// Without a display: nothing to read, nothing written.
class NoClipboard final : public ClipboardBackend {
 public:
  std::optional<uint32_t> sequence_number() override { return std::nullopt; }
  ClipboardContent read_content() override { return ClipboardContent::nothing(); }
  std::optional<std::string> write_content(const ClipboardContent&) override { return std::string(kBusy); }
};

}  // namespace

std::unique_ptr<ClipboardBackend> create_clipboard_window() {
  // The open error text is dropped here.
  auto x11 = X11Clipboard::open();
  if (x11) return std::move(*x11);
  return std::make_unique<NoClipboard>();
}

}  // namespace vt::platform
