// The host session view's steps without a window: the remote-resize timer,
// the toolbar's visibility, what focus loss releases, the frame's keys, the
// wake button and the cursor requests. The pointer rules, shared with the
// VNC view, are tested once per protocol in view_core_test.cpp.
#include <gtest/gtest.h>

#include "views/host_input.h"
#include "views/session_panels.h"

namespace vt::app {
namespace {

using namespace std::chrono_literals;
using Ev = client::SessionEvent;

const Clock::time_point kViewStart{std::chrono::seconds(1000)};

HostSessionWindow streaming(uint16_t w = 1000, uint16_t h = 500) {
  HostSessionWindow win;
  win.stream_info = Ev::StreamStarted{.width = w, .height = h};
  return win;
}

std::string text(const proto::WireInputEvent& e) {
  if (auto p = e.pointer()) return "pointer " + std::to_string(p->x) + " " + std::to_string(p->y) + " " +
                                    std::to_string(p->buttons);
  if (auto k = e.key()) return "key " + std::to_string(k->keysym) + (k->down ? " down" : " up");
  return "other";
}

// The remote input as the host would get it; with a window given, only what
// the window may send.
struct Sent final : RemoteInput {
  std::vector<std::string> events;
  const HostSessionWindow* window = nullptr;
  Sent() = default;
  explicit Sent(const HostSessionWindow& w) : window(&w) {}
  void add(const proto::WireInputEvent& e) {
    if (window == nullptr || may_send(*window)) events.push_back(text(e));
  }
  void pointer(RemotePoint at, uint8_t buttons) override {
    add(proto::WireInputEvent(proto::WireInputEvent::Pointer{at.x, at.y, buttons}));
  }
  void wheel(WheelSteps steps, RemotePoint, uint8_t) override {
    add(proto::WireInputEvent(proto::WireInputEvent::Scroll{steps.dx, steps.dy}));
  }
  void key(uint32_t keysym, bool down) override { add(proto::WireInputEvent(proto::WireInputEvent::Key{keysym, down})); }
};

TEST(HostViewResize, RequestedSizeIsRoundedEvenAndKeptInRange) {
  struct Case {
    float width, scale;
    uint16_t want;
  } cases[] = {{1921.6f, 1, 1922}, {1921.4f, 1, 1920}, {960.7f, 2, 1920}, {70000, 1, 65534}, {0.4f, 1, 0}, {-5, 1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(requested_size(c.width, 1080, c.scale).width, c.want) << c.width << " x" << c.scale;
  }
  EXPECT_EQ(requested_size(1, std::nanf(""), 1).height, 0);
}

TEST(HostViewResize, OneRequestOnceASizeHoldsFor400ms) {
  HostSessionWindow w = streaming();
  w.remote_size = {1280, 720};
  const client::Viewport a{1000, 600}, b{1002, 600};
  // Continuous resizing sends nothing; each change restarts the wait.
  for (int i = 0; i < 5; ++i) {
    const auto step = remote_resize_step(w, i % 2 ? a : b, kViewStart + i * 300ms);
    EXPECT_FALSE(step.send);
    EXPECT_TRUE(step.repaint_soon);
  }
  EXPECT_FALSE(remote_resize_step(w, b, kViewStart + 1200ms + 399ms).send);
  EXPECT_EQ(remote_resize_step(w, b, kViewStart + 1200ms + 400ms).send, b);
  EXPECT_EQ(w.remote_size, b);
  EXPECT_FALSE(remote_resize_step(w, b, kViewStart + 5s).send);  // sent once
  EXPECT_FALSE(remote_resize_step(w, b, kViewStart + 6s).repaint_soon);

  // Back to the last requested size before 400 ms: nothing is sent.
  EXPECT_FALSE(remote_resize_step(w, a, kViewStart + 10s).send);
  EXPECT_FALSE(remote_resize_step(w, b, kViewStart + 10s + 100ms).send);
  EXPECT_FALSE(w.pending_since);
  EXPECT_FALSE(remote_resize_step(w, a, kViewStart + 20s).send);
  // A clock that went backwards counts as no time passed.
  EXPECT_FALSE(remote_resize_step(w, a, kViewStart + 19s).send);
  EXPECT_FALSE(remote_resize_step(w, {0, 600}, kViewStart + 30s).send);  // an empty area ends the wait
  EXPECT_FALSE(w.pending_since);
}

TEST(HostViewToolbar, VisibilityFollowsThePointerOnlyInFullScreen) {
  struct Case {
    bool before, full;
    std::optional<float> y;
    bool want;
  } cases[] = {{false, false, std::nullopt, true}, {false, false, 300.0f, true}, {false, true, 40.0f, false},
               {true, true, 40.0f, true},          {false, true, 2.0f, true},   {true, true, 68.0f, true},
               {true, true, 69.0f, false},         {true, true, std::nullopt, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(toolbar_visible_after(c.before, c.full, c.y), c.want) << c.before << c.full << c.y.value_or(-1);
  }
}

TEST(HostViewFocus, FocusLossReleasesKeysThenButtonsOnce) {
  for (const bool swap : {false, true}) {
    HostSessionWindow w = streaming();
    w.swap_control_command = swap;
    w.keys.pressed[0x1D] = {true, 0xFFE3};  // Control_L
    w.keys.pressed[0x1E] = {true, 0x61};
    w.keys.pressed[0x70] = {false, 0};  // held, never sent
    w.pointer.buttons = 1;
    w.pointer.last_position = RemotePoint{7, 8};
    Sent sent;
    focus_step(w, false, sent);
    const std::string ctrl = swap ? "key 65515 up" : "key 65507 up";
    EXPECT_EQ(sent.events, (std::vector<std::string>{ctrl, "key 97 up", "pointer 7 8 0"}));
    EXPECT_TRUE(w.keys.pressed.empty());
    EXPECT_EQ(w.pointer.buttons, 0);
    focus_step(w, false, sent);
    focus_step(w, true, sent);
    EXPECT_EQ(sent.events.size(), 3u);  // only the transition releases
  }
}

TEST(HostViewFocus, ViewOnlySendsNothingButClearsAllTheSame) {
  HostSessionWindow w = streaming();
  w.view_only = true;
  EXPECT_FALSE(may_send(w));
  w.keys.pressed[0x1E] = {true, 0x61};
  w.pointer.buttons = 4;
  Sent sent(w);  // the host's end sends only what may be sent
  focus_step(w, false, sent);
  EXPECT_TRUE(sent.events.empty());
  EXPECT_TRUE(w.keys.pressed.empty());
  EXPECT_EQ(w.pointer.buttons, 0);
}

// The frame's keys go out as mapped (already swapped); the held keys stay
// as pressed, so the session's end releases them through the same adapter
// with the swap applied again. A view-only session sends none.
TEST(HostViewKeys, FrameKeysGoOutAndTheEndReleasesThemSwapped) {
  HostSessionWindow w = streaming();
  w.swap_control_command = true;
  keys::FrameKeys fk;
  fk.keys = {{0xFFEB, true}};  // Control_L already swapped to Super_L
  w.keys.pressed[0x1D] = {true, 0xFFE3};
  w.keys.pressed[0x2A] = {false, 0};
  Sent sent(w);
  send_keys(fk.keys, sent);
  release_held_input(w.keys, w.pointer, w.swap_control_command, sent);
  EXPECT_EQ(sent.events, (std::vector<std::string>{"key 65515 down", "key 65515 up"}));

  w.view_only = true;
  fk.keys = {{0x61, true}};
  w.keys.pressed[0x1E] = {true, 0x61};  // mapped as the user holds it
  sent.events.clear();
  send_keys(fk.keys, sent);
  release_held_input(w.keys, w.pointer, w.swap_control_command, sent);
  EXPECT_TRUE(sent.events.empty());
}

TEST(HostViewBanner, ShownSixSecondsAndWhileAReconnectionIsScheduled) {
  HostSessionWindow w = streaming();
  // As the host view asks each frame: held while a reconnection is scheduled.
  const auto shown = [&w](Clock::time_point now) { return banner_shown(w.banner, now, w.reconnect_due.has_value()); };
  EXPECT_FALSE(shown(kViewStart));
  w.banner = Banner{"hello", kViewStart};
  EXPECT_TRUE(shown(kViewStart + 5999ms));
  EXPECT_TRUE(shown(kViewStart - 10s));  // set in the future (a clock that went back)
  w.reconnect_due = kViewStart + 20s;
  EXPECT_TRUE(shown(kViewStart + 10s));
  w.reconnect_due.reset();
  EXPECT_FALSE(shown(kViewStart + 10s));  // cleared in the first frame after both ended
  EXPECT_FALSE(w.banner);
}

TEST(HostViewInput, AllowedAndMaySend) {
  HostSessionWindow w;
  EXPECT_FALSE(input_allowed(w));
  EXPECT_FALSE(may_send(w));
  w = streaming();
  EXPECT_TRUE(input_allowed(w));
  EXPECT_TRUE(may_send(w));
  w.pairing_code = "123 456";
  EXPECT_FALSE(input_allowed(w));
  EXPECT_TRUE(may_send(w));
  w.closed_text = "gone";
  EXPECT_FALSE(may_send(w));
}

TEST(HostViewPanels, WakeButtonText) {
  store::Computer mac;
  mac.wake_addresses = {"not a mac", "aa-bb-cc-dd-ee-ff"};
  Ev::HostInfo windows_host;
  windows_host.options = proto::HostDetailsOptions{proto::kPlatformWindows, std::nullopt};
  Ev::HostInfo mac_host;
  mac_host.options = proto::HostDetailsOptions{proto::kPlatformMac, std::nullopt};
  store::Computer windows = mac;
  windows.host_platform = "windows";
  store::Computer stored_mac = mac;
  stored_mac.host_platform = "mac";
  store::Computer none;
  store::Computer bad = mac;
  bad.wake_addresses = {"aa:bb:cc:dd:ee", "zz:bb:cc:dd:ee:ff"};
  const auto text = [](const std::optional<store::Computer>& c, const std::optional<Ev::HostInfo>& h) {
    return std::string(wake_button_text(Language::English, c, client::reported_platform(h)).value_or("-"));
  };
  EXPECT_EQ(text(mac, std::nullopt), "Wake Mac and Reconnect");
  EXPECT_EQ(text(stored_mac, windows_host), "Wake PC and Reconnect");
  EXPECT_EQ(text(windows, mac_host), "Wake PC and Reconnect");
  EXPECT_EQ(text(windows, std::nullopt), "Wake PC and Reconnect");
  EXPECT_EQ(text(none, std::nullopt), "-");
  EXPECT_EQ(text(bad, std::nullopt), "-");
  EXPECT_EQ(text(std::nullopt, windows_host), "-");
  EXPECT_EQ(std::string(*wake_button_text(Language::Italian, mac, std::nullopt)), "Riattiva il Mac e ricollega");
}

TEST(HostViewCursor, APictureIsAskedForOnlyWhileItsIdHasNone) {
  HostSessionWindow w = streaming();
  const HostEventContext ctx{Language::English, nullptr, kViewStart};
  const auto feed = [&](Ev e) { handle_runner_event(w, client::RunnerEvent::Session{std::move(e)}, ctx); };
  feed(Ev::CursorState{.cursor_id = 5, .x = 1, .y = 2, .visible = true});
  EXPECT_EQ(w.missing_cursor_images, std::vector<uint32_t>{5});
  feed(Ev::CursorImage{.cursor_id = 5, .hotspot_x = 1, .hotspot_y = 1, .png = {1, 2, 3}});
  EXPECT_TRUE(w.missing_cursor_images.empty());
  EXPECT_TRUE(w.cursors.has(5));  // waiting for the view's upload
  feed(Ev::CursorState{.cursor_id = 5, .x = 3, .y = 4, .visible = true});
  EXPECT_TRUE(w.missing_cursor_images.empty());  // not asked again
  w.cursors.pending.clear();                     // a picture that did not decode
  feed(Ev::CursorState{.cursor_id = 5, .x = 3, .y = 4, .visible = true});
  EXPECT_EQ(w.missing_cursor_images, std::vector<uint32_t>{5});
}

}  // namespace
}  // namespace vt::app
