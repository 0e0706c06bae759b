#include "vt/rfb/vnc_session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "vt/base/log.h"
#include "vt/base/thread.h"
#include "vt/rfb/client.h"
#include "vt/rfb/limits.h"

namespace vt::rfb {

namespace {

using vt::base::RecvError;

// Input sent while the connection is still being made, kept for it; more is dropped.
constexpr std::size_t kEarlyCommands = 256;

void call(const RepaintHook& repaint) {
  if (repaint && *repaint) (*repaint)();
}

bool empty(const PixelRect& r) { return r.width == 0 || r.height == 0; }

uint32_t saturating_edge(uint32_t start, uint32_t size) {
  uint64_t e = uint64_t{start} + size;
  return e > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(e);
}

bool contains(const PixelRect& outer, const PixelRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         saturating_edge(inner.x, inner.width) <= saturating_edge(outer.x, outer.width) &&
         saturating_edge(inner.y, inner.height) <= saturating_edge(outer.y, outer.height);
}

// Whether a waiting event of the same kind takes `event` in (replaced or folded).
bool fold_into(RfbEvent& waiting, RfbEvent& event) {
  if (waiting.value.index() != event.value.index()) return false;
  return std::visit(
      [&](auto& w) {
        using T = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<T, RfbEvent::Bell>) {
          return true;  // one ring stands for all that came meanwhile
        } else if constexpr (std::is_same_v<T, RfbEvent::Cursor> || std::is_same_v<T, RfbEvent::Clipboard> ||
                             std::is_same_v<T, RfbEvent::Stats>) {
          w = std::move(std::get<T>(event.value));  // only the latest matters
          return true;
        } else {
          return false;
        }
      },
      waiting.value);
}

// Takes the damage of a finished update from the framebuffer and hands it to
// `VncShared`; the two locks are never held together.
void hand_over_damage(const SharedFramebuffer& framebuffer, LockedVncShared& shared) {
  bool resized = false;
  std::vector<PixelRect> damage;
  uint64_t frames = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  {
    auto fb = framebuffer->lock();
    resized = fb->resized();
    fb->clear_resized();
    fb->set_update_pending(false);
    damage = fb->take_damage();
    frames = fb->frames();
    width = fb->width();
    height = fb->height();
  }
  auto guard = shared.lock();
  if (guard.poisoned()) return;
  merge_damage(*guard, resized, std::move(damage), frames, width, height);
}

}  // namespace

// ---- the event queue ------------------------------------------------------------------------------

void VncEventQueue::post(RfbEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto& waiting : queue_) {
      if (fold_into(waiting, event)) {
        ++folded_;
        return;
      }
    }
    queue_.push_back(std::move(event));
  }
  posted_.notify_all();
}

void VncEventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  posted_.notify_all();
}

std::expected<RfbEvent, RecvError> VncEventQueue::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::unexpected(closed_ ? RecvError::Disconnected : RecvError::Empty);
  RfbEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::expected<RfbEvent, RecvError> VncEventQueue::recv_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  posted_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::unexpected(closed_ ? RecvError::Disconnected : RecvError::Timeout);
  RfbEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::size_t VncEventQueue::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

uint64_t VncEventQueue::folded() const {
  std::lock_guard lock(mutex_);
  return folded_;
}

std::expected<RfbEvent, RecvError> VncEvents::try_recv() {
  if (!queue_) return std::unexpected(RecvError::Disconnected);
  return queue_->try_recv();
}

// ---- the connection behind a session ----------------------------------------------------------------

// Shared by the handle and the connecting thread. Input goes into the client
// under `mutex` (the lock order is at `RfbShared`, vt/rfb/client.h).
struct VncLink {
  std::mutex mutex;
  std::optional<RfbClient> client;  // once connected
  std::vector<VncCommand> early;    // input sent while connecting
  bool ended = false;               // closed by the window: nothing goes out any more
  std::stop_source stop;            // ends a connection attempt and silences the last event

  // The window's command: into the client's input path, or kept until it is up.
  bool deliver(VncCommand command) {
    if (command.is<VncCommand::Disconnect>()) {
      end();
      return true;
    }
    std::lock_guard lock(mutex);
    if (ended) return false;
    if (!client) {
      if (early.size() < kEarlyCommands) early.push_back(std::move(command));
      return true;
    }
    apply(*client, command);
    return true;
  }

  static void apply(RfbClient& c, const VncCommand& command) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, VncCommand::Pointer>) {
            c.send_pointer(v.x, v.y, v.buttons);
          } else if constexpr (std::is_same_v<T, VncCommand::Key>) {
            c.send_key(v.keysym, v.down);
          } else if constexpr (std::is_same_v<T, VncCommand::SetRegion>) {
            c.set_region(v.region);
          } else if constexpr (std::is_same_v<T, VncCommand::Clipboard>) {
            c.send_clipboard(v.text);
          }
        },
        command.value);
  }

  // Ends the session from the window's side: stops an attempt in progress and
  // closes the client (joining its reader). No event follows.
  void end() {
    stop.request_stop();
    std::optional<RfbClient> closing;
    {
      std::lock_guard lock(mutex);
      ended = true;
      early.clear();
      closing = std::move(client);
      client.reset();
    }
    if (closing) closing->close();
  }
};

namespace {

// What the reader does with each client event: damage into `VncShared`,
// events into the queue, then a repaint request. Runs on the reader thread
// with no lock held.
RfbEventSink session_sink(SharedFramebuffer framebuffer, std::shared_ptr<LockedVncShared> shared,
                          std::shared_ptr<VncEventQueue> events, RepaintHook repaint, std::stop_token stop) {
  return [framebuffer = std::move(framebuffer), shared = std::move(shared), events = std::move(events),
          repaint = std::move(repaint), stop = std::move(stop)](RfbEvent ev) {
    if (ev.is<RfbEvent::FramebufferUpdated>()) {
      hand_over_damage(framebuffer, *shared);
    } else if (ev.is<RfbEvent::Resized>()) {
      return;  // shows through the framebuffer's resized flag at the update's end
    } else if (ev.is<RfbEvent::Disconnected>()) {
      // After the window closed the session no last event is sent. The
      // repaint comes before the queue says the session ended.
      if (!stop.stop_requested()) events->post(std::move(ev));
      call(repaint);
      events->close();
      return;
    } else {
      events->post(std::move(ev));  // the window's own kinds pass on unchanged
    }
    call(repaint);
  };
}

// The "vantrel-vnc" thread: makes the connection, publishes it and hands the
// client to the link; it ends as soon as the session is up (or failed).
void connect_session(const VncParams& params, const std::shared_ptr<VncLink>& link,
                     const std::shared_ptr<LockedVncShared>& shared, const std::shared_ptr<VncEventQueue>& events,
                     const RepaintHook& repaint) {
  RfbConfig config(params.addresses);
  config.qualities = params.qualities;
  config.username = params.username;
  config.password = params.password;
  const std::stop_token stop = link->stop.get_token();

  // The framebuffer is known only once connected; the sink takes it from there.
  auto framebuffer = std::make_shared<SharedFramebuffer>();
  auto sink_inner = std::make_shared<RfbEventSink>();
  auto connected = RfbClient::connect(config, [sink_inner](RfbEvent ev) { (*sink_inner)(std::move(ev)); }, stop);
  if (!connected) {
    // The window closed the session while it was being made: it expects no final event.
    if (!stop.stop_requested()) {
      if (auto* needs = connected.error().get_if<RfbError::NeedsCredentials>()) {
        events->post(RfbEvent::NeedsCredentials{needs->kind});
      } else {
        events->post(RfbEvent::Disconnected{std::move(connected.error())});
      }
      call(repaint);  // before the queue says the session ended
      events->close();
    }
    return;
  }
  RfbClient client = std::move(*connected);
  *sink_inner = session_sink(client.framebuffer, shared, events, repaint, stop);

  uint32_t width = 0;
  uint32_t height = 0;
  {
    auto fb = client.framebuffer->lock();
    width = fb->width();
    height = fb->height();
  }
  {
    auto guard = shared->lock();
    if (!guard.poisoned()) {
      guard->dirty_rects.clear();
      guard->framebuffer = client.framebuffer;
      guard->updates = 0;
      guard->width = width;
      guard->height = height;
      guard->full_refresh = true;
    }
  }

  std::lock_guard lock(link->mutex);
  if (link->ended) return;  // closed meanwhile: the client closes as it goes
  events->post(RfbEvent::Connected{client.info.name, client.info.version, client.info.width, client.info.height});
  call(repaint);
  for (const auto& c : link->early) VncLink::apply(client, c);
  link->early.clear();
  if (auto started = client.start(); !started) {
    events->post(RfbEvent::Disconnected{started.error()});
    call(repaint);
    events->close();
    return;
  }
  link->client = std::move(client);
}

}  // namespace

PixelRect bounding_box(std::span<const PixelRect> rects) {
  if (rects.empty()) return {};
  PixelRect box = rects.front();
  for (const auto& r : rects.subspan(1)) {
    if (empty(r)) continue;
    if (empty(box)) {
      box = r;
      continue;
    }
    uint32_t x = std::min(box.x, r.x);
    uint32_t y = std::min(box.y, r.y);
    uint32_t right = std::max(saturating_edge(box.x, box.width), saturating_edge(r.x, r.width));
    uint32_t bottom = std::max(saturating_edge(box.y, box.height), saturating_edge(r.y, r.height));
    box = PixelRect{x, y, right - x, bottom - y};
  }
  return box;
}

void merge_damage(VncShared& shared, bool resized, std::vector<PixelRect> damage, uint64_t frames, uint32_t width,
                  uint32_t height) {
  shared.updates = frames;
  if (resized || width != shared.width || height != shared.height) {
    shared.full_refresh = true;
    shared.width = width;
    shared.height = height;
    shared.dirty_rects.clear();
    return;
  }
  if (shared.full_refresh) {
    shared.dirty_rects.clear();
    return;
  }
  auto& list = shared.dirty_rects;
  for (const PixelRect& r : damage) {
    if (empty(r)) continue;
    if (std::any_of(list.begin(), list.end(), [&](const PixelRect& d) { return contains(d, r); })) continue;
    std::erase_if(list, [&](const PixelRect& d) { return contains(r, d); });
    list.push_back(r);
  }
  if (list.size() > limits::max_damage_rects) list.assign(1, bounding_box(list));
}

// ---- the handle ------------------------------------------------------------------------------------

VncSession::VncSession(VncCommands c, VncEvents e, std::shared_ptr<LockedVncShared> s)
    : commands(std::move(c)), events(std::move(e)), shared(std::move(s)) {}

VncSession::VncSession(VncSession&& other) noexcept
    : commands(std::move(other.commands)),
      events(std::move(other.events)),
      shared(std::move(other.shared)),
      link_(std::move(other.link_)),
      thread_(std::move(other.thread_)) {
  other.thread_.reset();
}

VncSession& VncSession::operator=(VncSession&& other) noexcept {
  if (this != &other) {
    close();
    commands = std::move(other.commands);
    events = std::move(other.events);
    shared = std::move(other.shared);
    link_ = std::move(other.link_);
    thread_ = std::move(other.thread_);
    other.thread_.reset();
  }
  return *this;
}

// A large framebuffer goes back on a thread of its own whoever drops the
// last reference to it (see Framebuffer).
VncSession::~VncSession() { close(); }

void VncSession::close() {
  if (link_) link_->end();
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
  // The connecting thread may have handed over the client while `end` ran.
  if (link_) link_->end();
  if (events.queue()) events.queue()->close();
}

VncSession spawn_vnc_session(VncParams params, RepaintHook repaint) {
  auto link = std::make_shared<VncLink>();
  auto events = std::make_shared<VncEventQueue>();
  auto shared = std::make_shared<LockedVncShared>();
  VncSession session(VncCommands([link](VncCommand c) { return link->deliver(std::move(c)); }), VncEvents(events),
                     shared);
  session.link_ = link;
  try {
    session.thread_ = vt::base::spawn_named(
        "vantrel-vnc", [params = std::move(params), link, shared, events, repaint = std::move(repaint)] {
          connect_session(params, link, shared, events, repaint);
        });
  } catch (const std::system_error&) {
    vt::base::log_error("thread della sessione VNC");
    std::abort();
  }
  return session;
}

}  // namespace vt::rfb
