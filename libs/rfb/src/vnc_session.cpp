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

// The thread waits this long for a client event before it looks at the commands again.
constexpr std::chrono::milliseconds kEventWait{4};

void call(const RepaintHook& repaint) {
  if (repaint && *repaint) (*repaint)();
}

bool empty(const PixelRect& r) { return r.width == 0 || r.height == 0; }

uint32_t saturating_edge(uint32_t start, uint32_t size) {
  uint64_t e = uint64_t{start} + size;
  return e > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(e);
}

// Takes the damage of one `FramebufferUpdated` and hands it to `VncShared`.
void hand_over_damage(const SharedFramebuffer& framebuffer, LockedVncShared& shared) {
  bool resized = false;
  std::vector<PixelRect> damage;
  uint32_t width = 0;
  uint32_t height = 0;
  {
    auto fb = framebuffer->lock();
    resized = fb->resized();
    fb->clear_resized();
    fb->set_update_pending(false);
    damage = fb->take_damage();
    width = fb->width();
    height = fb->height();
  }
  auto guard = shared.lock();
  if (guard.poisoned()) return;
  merge_damage(*guard, resized, std::move(damage), width, height);
}

void vnc_session_thread(VncParams params, vt::base::Receiver<VncCommand> commands,
                        vt::base::Sender<VncEvent> events, std::shared_ptr<LockedVncShared> shared,
                        RepaintHook repaint, std::stop_token stop) {
  RfbConfig config(params.addresses);
  config.qualities = params.qualities;
  config.username = params.username;
  config.password = params.password;

  auto connected = RfbClient::connect(config, stop);
  if (!connected) {
    // The window closed the session while it was being made: it expects no final event.
    if (stop.stop_requested()) return;
    if (auto* needs = connected.error().get_if<RfbError::NeedsCredentials>()) {
      events.send(VncEvent::NeedsCredentials{needs->kind});
    } else {
      events.send(VncEvent::Disconnected{std::move(connected.error())});
    }
    call(repaint);
    return;
  }
  RfbClient client = std::move(*connected);
  // Closing the handle ends the connection at once, also while this thread
  // waits for the session lock behind a decode: the reader stops, and this
  // thread then takes the `Disconnect` waiting for it.
  std::stop_callback interrupt(stop, [&client] { client.interrupt(); });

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
  events.send(VncEvent::Connected{client.info.name, client.info.version, client.info.width, client.info.height});
  call(repaint);

  while (true) {
    auto cmd = commands.try_recv();
    if (cmd) {
      bool leave = std::visit(
          [&](auto&& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, VncCommand::Pointer>) {
              client.send_pointer(c.x, c.y, c.buttons);
            } else if constexpr (std::is_same_v<T, VncCommand::Key>) {
              client.send_key(c.keysym, c.down);
            } else if constexpr (std::is_same_v<T, VncCommand::SetRegion>) {
              client.set_region(c.region);
            } else if constexpr (std::is_same_v<T, VncCommand::Clipboard>) {
              client.send_clipboard(c.text);
            } else {
              return true;
            }
            return false;
          },
          cmd->value);
      if (leave) {
        client.close();
        break;
      }
      continue;
    }
    if (cmd.error() == vt::base::RecvError::Disconnected) {
      client.close();
      break;
    }

    auto ev = client.events.recv_timeout(kEventWait);
    if (!ev) {
      if (ev.error() == vt::base::RecvError::Disconnected) {
        if (!stop.stop_requested()) {
          events.send(VncEvent::Disconnected{RfbError::Closed{}});
          call(repaint);
        }
        break;
      }
      continue;
    }
    bool leave = false;
    std::visit(
        [&](auto&& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, RfbEvent::FramebufferUpdated>) {
            hand_over_damage(client.framebuffer, *shared);
            call(repaint);
          } else if constexpr (std::is_same_v<T, RfbEvent::Resized>) {
            // shows through the framebuffer's resized flag at the next update
          } else if constexpr (std::is_same_v<T, RfbEvent::Cursor>) {
            events.send(VncEvent::Cursor{std::move(e.cursor)});
            call(repaint);
          } else if constexpr (std::is_same_v<T, RfbEvent::Clipboard>) {
            events.send(VncEvent::Clipboard{std::move(e.text)});
            call(repaint);
          } else if constexpr (std::is_same_v<T, RfbEvent::Bell>) {
            events.send(VncEvent::Bell{});
            call(repaint);
          } else if constexpr (std::is_same_v<T, RfbEvent::Stats>) {
            events.send(VncEvent::Stats{std::move(e.stats)});
            call(repaint);
          } else {
            // After the window closed the session (which interrupted the
            // client) no final event is sent.
            if (!stop.stop_requested()) {
              events.send(VncEvent::Disconnected{std::move(e.error)});
              call(repaint);
            }
            leave = true;
          }
        },
        std::move(ev->value));
    if (leave) break;
  }
  // Leaving the scope releases the client (closing it and joining its reader),
  // the shared state, the hook and both channel ends.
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

void merge_damage(VncShared& shared, bool resized, std::vector<PixelRect> damage, uint32_t width, uint32_t height) {
  shared.updates += 1;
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
  shared.dirty_rects.insert(shared.dirty_rects.end(), damage.begin(), damage.end());
  if (shared.dirty_rects.size() > limits::max_damage_rects) {
    PixelRect box = bounding_box(shared.dirty_rects);
    shared.dirty_rects.assign(1, box);
  }
}

VncSession::VncSession(vt::base::Sender<VncCommand> c, vt::base::Receiver<VncEvent> e,
                       std::shared_ptr<LockedVncShared> s, std::stop_source stop, std::jthread thread)
    : commands(std::move(c)), events(std::move(e)), shared(std::move(s)), stop_(std::move(stop)),
      thread_(std::move(thread)) {}

VncSession& VncSession::operator=(VncSession&& other) noexcept {
  if (this != &other) {
    close();
    commands = std::move(other.commands);
    events = std::move(other.events);
    shared = std::move(other.shared);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
    other.thread_.reset();
  }
  return *this;
}

VncSession::~VncSession() { close(); }

void VncSession::close() {
  commands.send(VncCommand::Disconnect{});
  stop_.request_stop();
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
}

VncSession spawn_vnc_session(VncParams params, RepaintHook repaint) {
  auto [cmd_tx, cmd_rx] = vt::base::channel<VncCommand>();
  auto [ev_tx, ev_rx] = vt::base::channel<VncEvent>();
  auto shared = std::make_shared<LockedVncShared>();
  std::stop_source stop;
  std::jthread thread;
  try {
    auto rx = std::make_shared<vt::base::Receiver<VncCommand>>(std::move(cmd_rx));
    thread = vt::base::spawn_named(
        "vantrel-vnc", [params = std::move(params), rx, tx = ev_tx, shared, repaint, token = stop.get_token()] {
          vnc_session_thread(params, std::move(*rx), tx, shared, repaint, token);
        });
  } catch (const std::system_error&) {
    vt::base::log_error("thread della sessione VNC");
    std::abort();
  }
  return VncSession(std::move(cmd_tx), std::move(ev_rx), std::move(shared), std::move(stop), std::move(thread));
}

}  // namespace vt::rfb
