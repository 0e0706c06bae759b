// The VNC view's decisions without a window: the session's events, the
// region of interest, the menu's commands (view-only sends nothing) and the
// release of held input. The pointer rules, shared with the host view, are
// tested once per protocol in view_core_test.cpp.
#include <gtest/gtest.h>

#include "session/input_adapters.h"
#include "session/session_clipboard.h"
#include "support/fake_session_windows.h"
#include "views/view_core.h"
#include "session/session_control.h"
#include "session/vnc_session.h"
#include "views/vnc_view.h"

#include <cmath>
#include <tuple>

namespace vt::app {
namespace {

using rfb::VncCommand;
using rfb::RfbEvent;

struct FakeSessionWindow : FakeVncWindow {
  void apply(RfbEvent e) { apply_vnc_event(w, std::move(e), Language::English, nullptr); }
};

VncCommand key(bool down, uint32_t sym) { return VncCommand::Key{down, sym}; }

TEST(VncView, CredentialRequestsAndEndsOpenTheRightPanel) {
  FakeSessionWindow f;
  f.apply(RfbEvent::NeedsCredentials{rfb::CredentialKind::Password});
  ASSERT_TRUE(f.w.sign_in);
  EXPECT_FALSE(f.w.sign_in->wrong_credentials);  // the first request shows no error
  EXPECT_TRUE(f.w.sign_in->remember);
  f.w.sign_in->remember = false;
  f.apply(RfbEvent::NeedsCredentials{rfb::CredentialKind::UsernameAndPassword});
  EXPECT_TRUE(f.w.sign_in->wrong_credentials);  // asked again before connecting: wrong
  EXPECT_TRUE(f.w.sign_in->remember);           // a fresh form
  EXPECT_EQ(f.w.sign_in->kind, rfb::CredentialKind::UsernameAndPassword);
  f.apply(RfbEvent::Connected{"desk", "3.8", 800, 600});
  EXPECT_FALSE(f.w.credentials_asked);
  ASSERT_TRUE(f.w.connected);
  EXPECT_EQ(f.w.connected->width, 800);

  // An authentication failure asks again (user name and password when one was given).
  for (const std::string user : {"", "ann"}) {
    f.w.sign_in.reset();
    f.w.request.username = user;
    f.apply(RfbEvent::Disconnected{rfb::RfbError{rfb::RfbError::AuthFailed{}}});
    ASSERT_TRUE(f.w.sign_in);
    EXPECT_TRUE(f.w.sign_in->wrong_credentials);
    EXPECT_EQ(f.w.sign_in->user_name, user);
    EXPECT_EQ(f.w.sign_in->kind,
              user.empty() ? rfb::CredentialKind::Password : rfb::CredentialKind::UsernameAndPassword);
    EXPECT_FALSE(f.w.closed_text);
  }
  f.apply(RfbEvent::Disconnected{});
  EXPECT_EQ(f.w.closed_text, "Session closed.");
  f.apply(RfbEvent::Disconnected{rfb::RfbError{rfb::RfbError::Closed{}}});
  EXPECT_EQ(f.w.closed_text, "The computer closed the connection.");
  apply_vnc_event(f.w, RfbEvent::Disconnected{rfb::RfbError{rfb::RfbError::Closed{}}}, Language::Italian, nullptr);
  EXPECT_EQ(f.w.closed_text, "Il computer ha chiuso la connessione.");
}

// The toolbar's status pill follows the session to its end: a refused
// connection (never connected) and an ended stream both read "Disconnected",
// as the panel under the toolbar does, in either language.
TEST(VncView, StatusPillSaysWhatThePanelSays) {
  const rfb::RfbError refused = rfb::RfbError::ConnectFailed{rfb::RfbConnectError::Refused{}};
  for (const auto& [language, connecting, disconnected] :
       {std::tuple{Language::English, "Connecting…", "Disconnected"},
        std::tuple{Language::Italian, "Collegamento…", "Scollegato"}}) {
    FakeSessionWindow f;
    EXPECT_EQ(vnc_status_text(language, f.w), connecting);
    apply_vnc_event(f.w, RfbEvent::Disconnected{refused}, language, nullptr);
    ASSERT_TRUE(f.w.closed_text);
    EXPECT_EQ(vnc_status_text(language, f.w), disconnected);

    FakeSessionWindow streaming;
    apply_vnc_event(streaming.w, RfbEvent::Connected{"desk", "3.8", 800, 600}, language, nullptr);
    EXPECT_EQ(vnc_status_text(language, streaming.w), tr(language, UiText::ScreenSharing));
    rfb::RfbStats stats;
    stats.updates_per_second = 30;
    stats.mbit_per_second = 12.34;
    apply_vnc_event(streaming.w, RfbEvent::Stats{stats}, language, nullptr);
    EXPECT_EQ(vnc_status_text(language, streaming.w), "30 fps  ·  12.3 Mbit/s");
    apply_vnc_event(streaming.w, RfbEvent::Disconnected{rfb::RfbError{rfb::RfbError::Closed{}}}, language, nullptr);
    EXPECT_EQ(vnc_status_text(language, streaming.w), disconnected);
  }
}

TEST(VncView, CursorEvents) {
  FakeSessionWindow f;
  int loads = 0;
  const CursorLoader loader = [&](const rfb::RfbCursor& c) {
    ++loads;
    return CachedCursor{nullptr, 0, float(c.width), float(c.height), float(c.hotspot_x), float(c.hotspot_y)};
  };
  const auto apply = [&](std::optional<rfb::RfbCursor> c) {
    apply_vnc_event(f.w, RfbEvent::Cursor{std::move(c)}, Language::English, loader);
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
    update_region_of_interest(f.w, fit_view_rect(f.w.view_transform, area, 1920, 1080), 1920, 1080);
    return f.take();
  };
  EXPECT_TRUE(step().empty());  // zoom 1: never
  set_view_zoom(f.w.view_transform, area, 1920, 1080, 500, 500, 2.0f);
  auto sent = step();
  ASSERT_EQ(sent.size(), 1u);
  // 1000 x 1000 points of a 2000 x 1125 picture: the middle half of the
  // columns, rows 60 to 1020 (uv 0.0556 to 0.9444)
  EXPECT_EQ(sent[0], VncCommand(VncCommand::SetRegion{rfb::PixelRect{480, 60, 960, 960}}));
  EXPECT_TRUE(step().empty());  // unchanged
  zoom_view_at(f.w.view_transform, area, 1920, 1080, 0, 500);  // pan to the left edge
  sent = step();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], VncCommand(VncCommand::SetRegion{rfb::PixelRect{0, 60, 960, 960}}));
  set_view_zoom(f.w.view_transform, area, 1920, 1080, 500, 500, 0.25f);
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
  {
    FakeSessionWindow f;
    const FakeClipboard& clipboard = attach_clipboard(f.w);
    f.w.view_only = true;
    apply_shared_session_action(f.w, {SessionAction::ShortcutKeys{combo}});
    apply_shared_session_action(f.w, {SessionAction::PastePcClipboard{}});
    poll_vnc_clipboard(f.w, Clock::now());
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(clipboard.reads, 0);  // the local clipboard is not even read
  }
  FakeSessionWindow f;
  FakeClipboard& clipboard = attach_clipboard(f.w);
  apply_shared_session_action(f.w, {SessionAction::ShortcutKeys{combo}});
  EXPECT_EQ(f.take(), (std::vector<VncCommand>{key(true, 0xFFE3), key(true, 0xFFE9), key(true, 0xFFFF),
                                               key(false, 0xFFFF), key(false, 0xFFE9), key(false, 0xFFE3)}));
  // Paste: the clipboard is read, and the frame that finds the text sends it,
  // then Command+V (Ctrl+V toward Windows).
  for (const std::string platform : {"mac", "windows"}) {
    f.w.computer.host_platform = platform;
    apply_shared_session_action(f.w, {SessionAction::PastePcClipboard{}});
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
    apply_shared_session_action(f.w, {SessionAction::PastePcClipboard{}});
    poll_vnc_clipboard(f.w, Clock::now());
  }
  EXPECT_TRUE(f.take().empty());
  apply_shared_session_action(f.w, {SessionAction::SyncClipboard{false}});
  EXPECT_FALSE(f.w.sync_clipboard);
  EXPECT_FALSE(f.w.computer.sync_clipboard);
  apply_shared_session_action(f.w, {SessionAction::ShowStatistics{true}});
  EXPECT_TRUE(f.w.show_statistics);
}

TEST(VncView, HeldInputIsReleasedWithTheSwapApplied) {
  FakeSessionWindow f;
  f.w.swap_control_command = true;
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
