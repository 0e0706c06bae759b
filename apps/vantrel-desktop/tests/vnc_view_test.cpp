// The VNC view's decisions without a window: the session's events, the
// region of interest, the menu's commands (view-only sends nothing), pointer
// input against the toolbar, and the release of held input.
#include <gtest/gtest.h>

#include "app/session_clipboard.h"
#include "views/vnc_view.h"

namespace vt::app {
namespace {

using rfb::VncCommand;
using rfb::VncEvent;

// A window whose session is only its two channels: the test reads what the
// view sends and posts what the session would report.
struct FakeSessionWindow {
  VncSessionWindow w;
  base::Receiver<VncCommand> sent;
  base::Sender<VncEvent> events;

  FakeSessionWindow() {
    auto [cmd_tx, cmd_rx] = base::channel<VncCommand>();
    auto [ev_tx, ev_rx] = base::channel<VncEvent>();
    w.session.emplace(std::move(cmd_tx), std::move(ev_rx), std::make_shared<rfb::LockedVncShared>(),
                      std::stop_source(), std::jthread());
    sent = std::move(cmd_rx);
    events = std::move(ev_tx);
    w.computer.name = "Studio";
  }
  std::vector<VncCommand> take() {
    std::vector<VncCommand> out;
    while (auto c = sent.try_recv()) {
      if (!c->is<VncCommand::Disconnect>()) out.push_back(std::move(*c));
    }
    return out;
  }
  void apply(VncEvent e) { apply_vnc_event(w, std::move(e), Language::English, nullptr); }
};

VncCommand key(bool down, uint32_t sym) { return VncCommand::Key{down, sym}; }

TEST(VncView, CredentialRequestsAndEndsOpenTheRightPanel) {
  FakeSessionWindow f;
  f.apply(VncEvent::NeedsCredentials{rfb::CredentialKind::Password});
  ASSERT_TRUE(f.w.sign_in);
  EXPECT_FALSE(f.w.sign_in->wrong_credentials);  // the first request shows no error
  EXPECT_TRUE(f.w.sign_in->remember);
  f.w.sign_in->remember = false;
  f.apply(VncEvent::NeedsCredentials{rfb::CredentialKind::UsernameAndPassword});
  EXPECT_TRUE(f.w.sign_in->wrong_credentials);  // asked again before connecting: wrong
  EXPECT_TRUE(f.w.sign_in->remember);           // a fresh form
  EXPECT_EQ(f.w.sign_in->kind, rfb::CredentialKind::UsernameAndPassword);
  f.apply(VncEvent::Connected{"desk", "3.8", 800, 600});
  EXPECT_FALSE(f.w.credentials_asked);
  ASSERT_TRUE(f.w.connected);
  EXPECT_EQ(f.w.connected->width, 800);

  // An authentication failure asks again (user name and password when one was given).
  for (const std::string user : {"", "ann"}) {
    f.w.sign_in.reset();
    f.w.request.username = user;
    f.apply(VncEvent::Disconnected{rfb::RfbError{rfb::RfbError::AuthFailed{}}});
    ASSERT_TRUE(f.w.sign_in);
    EXPECT_TRUE(f.w.sign_in->wrong_credentials);
    EXPECT_EQ(f.w.sign_in->user_name, user);
    EXPECT_EQ(f.w.sign_in->kind,
              user.empty() ? rfb::CredentialKind::Password : rfb::CredentialKind::UsernameAndPassword);
    EXPECT_FALSE(f.w.closed_text);
  }
  f.apply(VncEvent::Disconnected{});
  EXPECT_EQ(f.w.closed_text, "Session closed.");
  f.apply(VncEvent::Disconnected{rfb::RfbError{rfb::RfbError::Closed{}}});
  EXPECT_EQ(f.w.closed_text, "The computer closed the connection.");
  apply_vnc_event(f.w, VncEvent::Disconnected{rfb::RfbError{rfb::RfbError::Closed{}}}, Language::Italian, nullptr);
  EXPECT_EQ(f.w.closed_text, "Il computer ha chiuso la connessione.");
}

TEST(VncView, CursorEvents) {
  FakeSessionWindow f;
  int loads = 0;
  const CursorLoader loader = [&](const rfb::RfbCursor& c) {
    ++loads;
    return VncCursorImage{nullptr, float(c.width), float(c.height), float(c.hotspot_x), float(c.hotspot_y)};
  };
  const auto apply = [&](std::optional<rfb::RfbCursor> c) {
    apply_vnc_event(f.w, VncEvent::Cursor{std::move(c)}, Language::English, loader);
  };
  apply(rfb::RfbCursor{std::vector<uint8_t>(2 * 3 * 4, 255), 2, 3, 1, 2});
  ASSERT_TRUE(f.w.cursor_image);
  EXPECT_EQ(f.w.cursor_image->hotspot_y, 2.0f);
  apply(std::nullopt);  // hidden: no pointer at all over the picture
  EXPECT_TRUE(f.w.cursor_hidden);
  apply(rfb::RfbCursor{{}, 0, 0, 0, 0});  // empty: the local pointer again
  EXPECT_FALSE(f.w.cursor_hidden);
  EXPECT_FALSE(f.w.cursor_image);
  apply(rfb::RfbCursor{std::vector<uint8_t>(7, 255), 2, 3, 0, 0});  // inconsistent size
  EXPECT_FALSE(f.w.cursor_image);
  EXPECT_EQ(loads, 1);
}

TEST(VncView, RegionOfInterestOnlyWhileZoomedAndOnlyWhenItChanges) {
  FakeSessionWindow f;
  const ViewRect area{0, 0, 1000, 1000};
  const auto step = [&] {
    update_region_of_interest(f.w, fit_view_rect(f.w.view, area, 1920, 1080), 1920, 1080);
    return f.take();
  };
  EXPECT_TRUE(step().empty());  // zoom 1: never
  set_view_zoom(f.w.view, area, 1920, 1080, 500, 500, 2.0f);
  auto sent = step();
  ASSERT_EQ(sent.size(), 1u);
  // 1000 x 1000 points of a 2000 x 1125 picture: the middle half of the
  // columns, rows 60 to 1020 (uv 0.0556 to 0.9444)
  EXPECT_EQ(sent[0], VncCommand(VncCommand::SetRegion{rfb::PixelRect{480, 60, 960, 960}}));
  EXPECT_TRUE(step().empty());  // unchanged
  zoom_view_at(f.w.view, area, 1920, 1080, 0, 500);  // pan to the left edge
  sent = step();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], VncCommand(VncCommand::SetRegion{rfb::PixelRect{0, 60, 960, 960}}));
  set_view_zoom(f.w.view, area, 1920, 1080, 500, 500, 0.25f);
  sent = step();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], VncCommand(VncCommand::SetRegion{std::nullopt}));
  EXPECT_TRUE(step().empty());
}

// This PC's clipboard without a thread of its own: a paste's read ends at once.
struct FakeClipboard final : platform::ClipboardBackend {
  platform::ClipboardContent content = platform::ClipboardContent::text("hello");
  int reads = 0;
  std::optional<uint32_t> sequence_number() override { return 1; }
  platform::ClipboardContent read_content() override {
    ++reads;
    return content;
  }
  std::optional<std::string> write_content(const platform::ClipboardContent&) override { return std::nullopt; }
};

FakeClipboard& attach_clipboard(VncSessionWindow& w) {
  auto fake = std::make_unique<FakeClipboard>();
  FakeClipboard& ref = *fake;
  w.clipboard_sync.emplace(std::move(fake), true);
  return ref;
}

TEST(VncView, ViewOnlySendsNothingFromTheMenu) {
  const Shortcut combo{{0xFFE3, 0xFFE9}, 0xFFFF, UiText::CtrlAltDelete};
  const auto paste = [](VncSessionWindow& w) { return [&w] { start_clipboard_paste(w.clipboard_sync); }; };
  {
    FakeSessionWindow f;
    const FakeClipboard& clipboard = attach_clipboard(f.w);
    f.w.view_only = true;
    EXPECT_FALSE(apply_vnc_menu_action(f.w, {SessionAction::ShortcutKeys{combo}}, paste(f.w)));
    EXPECT_FALSE(apply_vnc_menu_action(f.w, {SessionAction::PastePcClipboard{}}, paste(f.w)));
    poll_vnc_clipboard(f.w, Clock::now());
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(clipboard.reads, 0);  // the local clipboard is not even read
  }
  FakeSessionWindow f;
  FakeClipboard& clipboard = attach_clipboard(f.w);
  apply_vnc_menu_action(f.w, {SessionAction::ShortcutKeys{combo}}, paste(f.w));
  EXPECT_EQ(f.take(), (std::vector<VncCommand>{key(true, 0xFFE3), key(true, 0xFFE9), key(true, 0xFFFF),
                                               key(false, 0xFFFF), key(false, 0xFFE9), key(false, 0xFFE3)}));
  // Paste: the clipboard is read, and the frame that finds the text sends it,
  // then Command+V (Ctrl+V toward Windows).
  for (const std::string platform : {"mac", "windows"}) {
    f.w.computer.host_platform = platform;
    apply_vnc_menu_action(f.w, {SessionAction::PastePcClipboard{}}, paste(f.w));
    poll_vnc_clipboard(f.w, Clock::now());
    const uint32_t mod = platform == "windows" ? 0xFFE3 : 0xFFEB;
    EXPECT_EQ(f.take(), (std::vector<VncCommand>{VncCommand::Clipboard{"hello"}, key(true, mod), key(true, 'v'),
                                                 key(false, 'v'), key(false, mod)}));
  }
  // Nothing to paste, too much, or a picture: nothing sent.
  for (auto content : {platform::ClipboardContent::text(""),
                       platform::ClipboardContent::text(std::string(8 * 1024 * 1024 + 1, 'x')),
                       platform::ClipboardContent::image({0x89, 'P', 'N', 'G'})}) {
    clipboard.content = content;
    apply_vnc_menu_action(f.w, {SessionAction::PastePcClipboard{}}, paste(f.w));
    poll_vnc_clipboard(f.w, Clock::now());
  }
  EXPECT_TRUE(f.take().empty());
  const auto a = apply_vnc_menu_action(f.w, {SessionAction::SyncClipboard{false}}, paste(f.w));
  ASSERT_TRUE(a && std::holds_alternative<VncViewAction::SetSyncClipboard>(a->value));
  apply_vnc_menu_action(f.w, {SessionAction::ShowStatistics{true}}, paste(f.w));
  EXPECT_TRUE(f.w.show_statistics);
}

TEST(VncView, PointerPressesOnTheToolbarStayLocalAndWheelSendsButtonPairs) {
  FakeSessionWindow f;
  const ViewRect area{0, 44, 800, 644};  // an 800 x 600 picture at 1:1
  const ViewRect toolbar{0, 0, 800, 44};
  const auto frame = [&](VncPointerInput in) {
    vnc_pointer_input(f.w, in, area, toolbar, 800, 600);
    return f.take();
  };
  VncPointerInput press;
  press.pointer = ImVec2(100, 20);  // on the toolbar (and outside the picture)
  press.pressed[0] = true;
  EXPECT_TRUE(frame(press).empty());
  press.pointer = ImVec2(100, 144);
  press.moved = true;
  EXPECT_EQ(frame(press), (std::vector<VncCommand>{VncCommand::Pointer{0, 100, 100}, VncCommand::Pointer{1, 100, 100}}));
  // Dragged onto the toolbar: the move is not sent, the release is (at the nearest edge pixel).
  VncPointerInput release;
  release.pointer = ImVec2(120, 20);
  release.moved = true;
  release.released[0] = true;
  EXPECT_EQ(frame(release), (std::vector<VncCommand>{VncCommand::Pointer{0, 120, 0}}));
  // Three lines of wheel up and one left: three 8/0 pairs, then one 32/0 pair.
  VncPointerInput wheel;
  wheel.pointer = ImVec2(10, 54);
  wheel.wheel_y = 3;
  wheel.wheel_x = 1;
  std::vector<VncCommand> expected;
  for (uint8_t m : {8, 8, 8, 32}) {
    expected.push_back(VncCommand::Pointer{m, 10, 10});
    expected.push_back(VncCommand::Pointer{0, 10, 10});
  }
  EXPECT_EQ(frame(wheel), expected);
  // The zoom gesture zooms around the pointer and sends nothing.
  VncPointerInput zoom;
  zoom.pointer = ImVec2(10, 54);
  zoom.zoom_factor = 2;
  EXPECT_TRUE(frame(zoom).empty());
  EXPECT_EQ(f.w.view.zoom, 2.0f);
}

TEST(VncView, HeldInputIsReleasedWithTheSwapApplied) {
  FakeSessionWindow f;
  f.w.computer.swap_control_command = true;
  f.w.keys.pressed[0x1D] = {true, 0xFFE3};  // Control_L, sent as Super_L
  f.w.keys.pressed[0x1E] = {true, 'a'};
  f.w.keys.pressed[0x5E] = {false, 0};  // unmapped: nothing
  f.w.pointer.buttons = 4;
  f.w.pointer.last_position = RemotePoint{5, 6};
  release_pressed_keys(f.w);
  EXPECT_EQ(f.take(), (std::vector<VncCommand>{key(false, 0xFFEB), key(false, 'a'), VncCommand::Pointer{0, 5, 6}}));
  EXPECT_TRUE(f.w.keys.pressed.empty());
  EXPECT_EQ(f.w.pointer.buttons, 0);
  release_pressed_keys(f.w);
  EXPECT_TRUE(f.take().empty());
}

}  // namespace
}  // namespace vt::app
