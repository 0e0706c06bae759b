// The view core's pointer rules, the release of held input and the rule on
// what may be sent, run once over each protocol's input adapter: the same window events give the same
// remote input, whether it leaves as the host's input events or as RFB
// messages. What each adapter makes of a wheel step is checked apart.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>

#include "session/input_adapters.h"
#include "session/session_control.h"
#include "support/fake_session_windows.h"
#include "views/view_core.h"

namespace vt::app {
namespace {

using Kind = PointerInput::Kind;

// One protocol's window with its adapter; `take` gives what reached the
// remote side in the adapters' common words: "pointer x y buttons",
// "wheel dx dy", "key keysym down|up".
struct Rig {
  virtual ~Rig() = default;
  virtual RemoteInput& input() = 0;
  virtual ViewTransform& view() = 0;
  virtual PointerState& pointer() = 0;
  virtual keys::KeyState& keys() = 0;
  virtual std::vector<std::string> take() = 0;
  virtual SessionViewState& state() = 0;
  // The window open but not ready for input: the host's stream has not
  // started, the VNC sign-in form is up.
  virtual void hold_back() = 0;
  // A command of the session menu, as session control applies it.
  virtual void menu(const SessionAction& action) = 0;
};

void hold_back(HostSessionWindow& w) { w.stream_info.reset(); }
void hold_back(VncSessionWindow& w) { w.sign_in = SignInForm{}; }

std::string pointer_text(unsigned x, unsigned y, unsigned buttons) {
  return "pointer " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(buttons);
}
std::string key_text(uint32_t keysym, bool down) { return "key " + std::to_string(keysym) + (down ? " down" : " up"); }

// The host gets one input event for each.
std::vector<std::string> sent_words(FakeHostWindow& f) {
  std::vector<std::string> out;
  for (const proto::WireInputEvent& e : f.take_input()) {
    if (auto p = e.pointer()) out.push_back(pointer_text(p->x, p->y, p->buttons));
    if (auto s = e.scroll()) out.push_back("wheel " + std::to_string(s->dx) + " " + std::to_string(s->dy));
    if (auto k = e.key()) out.push_back(key_text(k->keysym, k->down));
  }
  return out;
}

// RFB: a wheel step is a press of a wheel button and its release; the steps
// of one turn read back as one "wheel".
std::vector<std::string> sent_words(FakeVncWindow& f) {
  std::vector<std::string> out;
  int dx = 0, dy = 0;
  bool wheel = false, release_next = false;
  const auto end_wheel = [&] {
    if (wheel) out.push_back("wheel " + std::to_string(dx) + " " + std::to_string(dy));
    wheel = false;
    dx = dy = 0;
  };
  for (const rfb::VncCommand& c : f.take()) {
    if (const auto* p = c.get_if<rfb::VncCommand::Pointer>()) {
      const uint8_t wheel_bits = p->buttons & 0x78;
      if (std::exchange(release_next, false) && wheel_bits == 0) continue;  // a wheel click's release
      if (wheel_bits != 0) {
        wheel = true;
        release_next = true;
        dy += wheel_bits == 8 ? 1 : wheel_bits == 16 ? -1 : 0;
        dx += wheel_bits == 32 ? 1 : wheel_bits == 64 ? -1 : 0;
        continue;
      }
      end_wheel();
      out.push_back(pointer_text(p->x, p->y, p->buttons));
    } else if (const auto* k = c.get_if<rfb::VncCommand::Key>()) {
      end_wheel();
      out.push_back(key_text(k->keysym, k->down));
    }
  }
  end_wheel();
  return out;
}

template <typename Fake, typename Adapter>
struct RigOf final : Rig {
  Fake f;
  Adapter adapter{f.w};
  RemoteInput& input() override { return adapter; }
  ViewTransform& view() override { return f.w.view_transform; }
  PointerState& pointer() override { return f.w.pointer; }
  keys::KeyState& keys() override { return f.w.keys; }
  std::vector<std::string> take() override { return sent_words(f); }
  SessionViewState& state() override { return f.w; }
  void hold_back() override { app::hold_back(f.w); }
  void menu(const SessionAction& action) override { (void)apply_shared_session_action(f.w, action); }
};
using HostRig = RigOf<FakeHostWindow, SelkaInput>;
using VncRig = RigOf<FakeVncWindow, RfbInput>;

using MakeRig = std::function<std::unique_ptr<Rig>()>;

struct ViewCore : ::testing::TestWithParam<MakeRig> {};

PointerInput move(float x, float y) { return {Kind::Move, ImVec2(x, y)}; }
PointerInput button(float x, float y, bool pressed, int b = 0) {
  PointerInput in{Kind::Button, ImVec2(x, y)};
  in.button = b;
  in.pressed = pressed;
  return in;
}
PointerInput wheel(float dx, float dy, ImVec2 at, bool zoom = false) {
  PointerInput in{Kind::Wheel, at};
  in.dx = dx;
  in.dy = dy;
  in.zoom_modifier = zoom;
  return in;
}

// A 1000 x 500 picture in a 1000 x 500 area under a 44-point toolbar: one
// point a remote pixel, the picture from y = 44.
struct PointerCase {
  const char* what;
  std::vector<PointerInput> inputs;
  std::vector<std::string> want;
  bool toolbar_visible = true;
  std::vector<ViewRect> widgets = {};
};

const PointerCase kPointerCases[] = {
    {"moves are sent once a position and not over the toolbar",
     {move(10.5f, 54.5f), move(10.9f, 54.9f), move(500, 30), move(-5, 100), move(999.9f, 543.9f)},
     {"pointer 10 10 0", "pointer 999 499 0"}},
    {"a drag outside sticks to the edge and is released over the toolbar",
     {button(100, 100, true), move(-50, 700), move(2000, 20), button(500, 20, false)},
     {"pointer 100 56 1", "pointer 0 499 1", "pointer 999 0 1", "pointer 500 0 0"}},
    {"a move onto the toolbar is not sent, the release is",
     {move(100, 144), button(100, 144, true), move(120, 20), button(120, 20, false)},
     {"pointer 100 100 0", "pointer 100 100 1", "pointer 120 0 0"}},
    {"a press over the toolbar is not sent, nor its release",
     {button(100, 20, true), button(100, 20, false), button(100, 100, true, 1), button(100, 100, false, 0)},
     {"pointer 100 56 4"}},
    {"a hidden toolbar (full screen) takes nothing",
     {button(100, 100, true, 1), button(100, 20, false, 1)},
     {"pointer 100 56 4", "pointer 100 0 0"},
     false},
    {"the wheel only over the picture",
     {wheel(0, 2, ImVec2(10, 54)), wheel(0, 3, ImVec2(10, 30)), wheel(0, 4, ImVec2(-FLT_MAX, -FLT_MAX))},
     {"wheel 0 2"}},
    {"wheel lines in each direction",
     {wheel(0, -2, ImVec2(10, 54)), move(11, 54), wheel(2, 0, ImVec2(11, 54)), move(12, 54),
      wheel(-2, 0, ImVec2(12, 54))},
     {"wheel 0 -2", "pointer 11 10 0", "wheel 2 0", "pointer 12 10 0", "wheel -2 0"}},
    {"input over our own widgets stays ours; a drag begun on the picture still ends there",
     {move(700, 450), button(700, 450, true), button(700, 450, false), wheel(0, 1, ImVec2(700, 450)),
      button(100, 100, true), button(700, 450, false)},
     {"pointer 100 56 1", "pointer 700 406 0"},
     true,
     {ViewRect{600, 400, 900, 520}}},
};

TEST_P(ViewCore, PointerRules) {
  for (const PointerCase& c : kPointerCases) {
    const auto rig = GetParam()();
    const PointerFrame frame{ViewRect{0, 44, 1000, 544}, ViewRect{0, 0, 1000, 44}, c.toolbar_visible, 1000, 500,
                             c.widgets};
    handle_pointer_inputs(rig->view(), rig->pointer(), c.inputs, frame, rig->input());
    EXPECT_EQ(rig->take(), c.want) << c.what;
  }
}

// Ctrl+wheel zooms about the pointer and sends nothing; a line is a factor
// of e^0.25, and the picture point under the pointer stays.
TEST_P(ViewCore, CtrlWheelZoomsAboutThePointer) {
  const auto rig = GetParam()();
  const PointerFrame frame{ViewRect{0, 44, 1000, 544}, ViewRect{0, 0, 1000, 44}, true, 1000, 500, {}};
  const std::vector<PointerInput> in{wheel(0, 4, ImVec2(500, 294), true)};
  handle_pointer_inputs(rig->view(), rig->pointer(), in, frame, rig->input());
  EXPECT_TRUE(rig->take().empty());
  EXPECT_FLOAT_EQ(rig->view().zoom, std::exp(1.0f));
  const ViewGeometry g = fit_view_rect(rig->view(), frame.area, 1000, 500);
  EXPECT_EQ(map_to_remote(g, 500, 294), (RemotePoint{500, 250}));
}

// Focus loss and the session's end: a key-up for every key whose press was
// sent (Control and Command swapped when asked), then the held buttons
// released at the last position; once.
TEST_P(ViewCore, HeldInputIsReleasedOnceWithTheSwapApplied) {
  for (const bool swap : {false, true}) {
    const auto rig = GetParam()();
    rig->keys().pressed[0x1D] = {true, 0xFFE3};  // Control_L
    rig->keys().pressed[0x1E] = {true, 'a'};
    rig->keys().pressed[0x5E] = {false, 0};  // held, never sent
    rig->pointer().buttons = 4;
    rig->pointer().last_position = RemotePoint{5, 6};
    release_held_input(rig->keys(), rig->pointer(), swap, rig->input());
    EXPECT_EQ(rig->take(), (std::vector<std::string>{key_text(swap ? 0xFFEB : 0xFFE3, false), key_text('a', false),
                                                     "pointer 5 6 0"}));
    EXPECT_TRUE(rig->keys().pressed.empty());
    EXPECT_EQ(rig->pointer().buttons, 0);
    release_held_input(rig->keys(), rig->pointer(), swap, rig->input());
    EXPECT_TRUE(rig->take().empty());
  }
}

// One rule for both protocols: input leaves only while the window may send
// (open, ready, not view-only), whether the view, the release of held input
// or a menu shortcut produced it; the held state is cleared all the same.
TEST_P(ViewCore, InputLeavesOnlyWhileTheWindowMaySend) {
  struct Case {
    const char* what;
    void (*setup)(Rig&);
    bool sends;
  };
  const Case cases[] = {
      {"open", [](Rig&) {}, true},
      {"closed", [](Rig& r) { r.state().closed_text = "gone"; }, false},
      {"view-only", [](Rig& r) { r.state().view_only = true; }, false},
      {"not ready", [](Rig& r) { r.hold_back(); }, false},
  };
  const Shortcut combo{{0xFFE3}, 'c', UiText::SessionMenu};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rig = GetParam()();
    c.setup(*rig);
    rig->input().pointer(RemotePoint{1, 2}, 0);
    rig->input().wheel(WheelSteps{0, 1}, RemotePoint{1, 2}, 0);
    rig->input().key('b', true);
    rig->menu(SessionAction{SessionAction::ShortcutKeys{combo}});
    rig->keys().pressed[0x1E] = {true, 'a'};
    rig->pointer().buttons = 4;
    rig->pointer().last_position = RemotePoint{1, 2};
    release_held_input(rig->keys(), rig->pointer(), false, rig->input());
    const std::vector<std::string> all{"pointer 1 2 0",        "wheel 0 1",          key_text('b', true),
                                       key_text(0xFFE3, true), key_text('c', true),  key_text('c', false),
                                       key_text(0xFFE3, false), key_text('a', false), "pointer 1 2 0"};
    EXPECT_EQ(rig->take(), c.sends ? all : std::vector<std::string>{});
    EXPECT_TRUE(rig->keys().pressed.empty());
    EXPECT_EQ(rig->pointer().buttons, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Adapters, ViewCore,
                         ::testing::Values(MakeRig([] { return std::unique_ptr<Rig>(new HostRig); }),
                                           MakeRig([] { return std::unique_ptr<Rig>(new VncRig); })),
                         [](const ::testing::TestParamInfo<MakeRig>& info) {
                           return std::string(info.index == 0 ? "Selka" : "Rfb");
                         });

// What each adapter makes of a wheel step: the host gets one scroll event a
// turn; RFB gets a click of wheel button 4, 5, 6 or 7 a step (a press with
// the held buttons, a release to them), at most 20 an axis.
TEST(InputAdapters, WheelStepsInEachProtocol) {
  FakeHostWindow host;
  SelkaInput selka(host.w);
  selka.wheel(WheelSteps{-1, 25}, RemotePoint{3, 4}, 1);
  const auto events = host.take_input();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].scroll(), (proto::WireInputEvent::Scroll{-1, 25}));

  FakeVncWindow vnc;
  RfbInput rfb_input(vnc.w);
  rfb_input.wheel(WheelSteps{0, -1}, RemotePoint{3, 4}, 1);
  EXPECT_EQ(vnc.take(), (std::vector<rfb::VncCommand>{rfb::VncCommand::Pointer{17, 3, 4},
                                                      rfb::VncCommand::Pointer{1, 3, 4}}));
  const std::vector<uint8_t> b = rfb_wheel_buttons(WheelSteps{-1, 25});
  ASSERT_EQ(b.size(), 21u);
  EXPECT_EQ(std::count(b.begin(), b.end(), 8), 20);
  EXPECT_EQ(b.back(), 64);
  EXPECT_EQ(rfb_wheel_buttons(WheelSteps{2, 0}), (std::vector<uint8_t>{32, 32}));
  EXPECT_TRUE(rfb_wheel_buttons(WheelSteps{}).empty());
}

}  // namespace
}  // namespace vt::app
