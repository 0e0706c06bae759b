// Both session toolbars and the session menu in a real window: which
// controls show when, where they sit, what a click on each records, and the
// status area and statistics lines drawn from window records made here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <imgui.h>

#include "vt/base/overloaded.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/gui_testing/pixels.h"
#include "views/session_menu.h"
#include "views/session_status.h"
#include "views/session_toolbar.h"
#include "views/host_status.h"
#include "views/vnc_view.h"

namespace vt::app {
namespace {

using gui_testing::FrameDriver;
using Ev = client::SessionEvent;

// As the App's root window: never in front of the overlays.
constexpr ImGuiWindowFlags kRoot = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// The words "on" and "off" for the flag that a checkbox action carries.
std::string on_off(bool on) { return on ? "on" : "off"; }

// A short text of an action, for comparisons and failure messages.
std::string describe(const SessionAction& a) {
  // The expected texts below are compared against these strings character for character; a
  // shortcut becomes "keys", then each modifier and the key in decimal, then the English label,
  // e.g. "keys 65515 65289 Switch Apps".
  return std::visit(base::Overloaded{
                        [](const SessionAction::SelectDisplay& x) { return "display " + std::to_string(x.id); },
                        [](const SessionAction::FitFrontWindow&) { return std::string("fit front window"); },
                        [](const SessionAction::PrivacyMode& x) { return "privacy " + on_off(x.on); },
                        [](const SessionAction::Sound& x) { return "sound " + on_off(x.on); },
                        [](const SessionAction::SyncClipboard& x) { return "sync " + on_off(x.on); },
                        [](const SessionAction::PastePcClipboard&) { return std::string("paste"); },
                        [](const SessionAction::ShortcutKeys& x) {
                          std::string s = "keys";
                          for (uint32_t m : x.shortcut.modifiers) s += " " + std::to_string(m);
                          return s + " " + std::to_string(x.shortcut.key) + " " +
                                 std::string(tr(Language::English, x.shortcut.label));
                        },
                        [](const SessionAction::ShowStatistics& x) { return "stats " + on_off(x.on); },
                    },
                    a.value);
}

// The menu's actions get a "menu: " prefix; the generic lambda receives only alternatives that
// none of the three exact overloads match, because overload resolution prefers the non-template
// ones.
std::string describe(const SessionViewAction& a) {
  return std::visit(base::Overloaded{
                        [](const SessionViewAction::Disconnect&) { return std::string("disconnect"); },
                        [](const SessionViewAction::ToggleFullScreen&) { return std::string("full screen"); },
                        [](const SessionAction& s) { return "menu: " + describe(s); },
                        [](const auto&) { return std::string("other"); },
                    },
                    a.value);
}

// One toolbar row at the top of the window, drawn from the records below;
// every recorded action is kept as text.
struct ToolbarPage {
  // Picks which toolbar draw() builds: the VNC row when true, the host status row otherwise.
  bool vnc = false;
  HostSessionWindow host;
  VncSessionWindow vnc_window;
  VncToolbarInputs vnc_inputs;
  ViewTransform transform;
  // English, not full screen, with the picture area running from y 44 to the window's 1000×640
  // bottom-right corner; the statistics box is placed from this rectangle.
  ToolbarFrame frame{Language::English, false, ViewRect{0, 44, 1000, 640}};
  // Null stands for no decoded picture yet, which drops the decoder part of the summary.
  const media::DisplayFrame* picture = nullptr;
  std::vector<std::string> stats_lines;
  // Never cleared by draw(); tests clear it themselves before they check a single click.
  std::vector<std::string> actions;

  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    // The padding is popped straight after Begin, so it applies only to this root window; its 12
    // on x is why Disconnect ends at 1000 - 12.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 6));
    ImGui::Begin("##toolbar-page", nullptr, kRoot);
    ImGui::PopStyleVar();
    if (vnc) {
      std::optional<SessionViewAction> action;
      // Until the VNC inputs report a connection there is no menu state, and the null pointer
      // leaves out the Session button.
      const std::optional<SessionMenuState> menu =
          vnc_inputs.connected ? std::optional(vnc_menu_state(vnc_window, vnc_inputs)) : std::nullopt;
      session_toolbar_ui(ToolbarRow::at_cursor(), frame, menu ? &*menu : nullptr, vnc_inputs.picture_size, transform,
                         action);
      // Reserves the row's height so the layout cursor moves below the toolbar, as a real page's
      // content would.
      ImGui::Dummy(ImVec2(1, kToolbarRowHeight));
      if (action) actions.push_back(describe(*action));
    } else {
      std::optional<SessionViewAction> action;
      // The host path builds its own menu state from the window, so only the window record has to
      // be set up.
      host_session_status_ui(frame, host, picture, transform, action);
      if (action) actions.push_back(describe(*action));
    }
    ImGui::End();
    // Drawn after End as a window of its own, hung from the picture area's top edge and right
    // edge; an empty line list gives no box.
    stats_overlay("stream-stats", frame.view_rect.min_y, frame.view_rect.max_x, stats_lines);
  }
};

class SessionToolbarGui : public ::testing::Test {
 protected:
  ToolbarPage page;
  // Each frame the driver runs draws the page once, in a 1000×640 display at scale 1.
  FrameDriver d{{1000, 640, 1.0f}, [this] { page.draw(); }};

  // Setting stream_info is what brings in the host toolbar's zoom buttons and Session menu.
  void stream(uint16_t w = 1920, uint16_t h = 1080) { page.host.stream_info = Ev::StreamStarted{w, h}; }
  // The left edges of the shown texts, left to right.
  std::vector<std::string> order(std::initializer_list<std::string_view> texts) {
    // Texts that aren't shown are dropped, and the rest are sorted by left edge; a tie on x falls
    // back to the text.
    std::vector<std::pair<float, std::string>> found;
    for (auto t : texts) {
      if (auto w = d.find(t)) found.emplace_back(w->min.x, std::string(t));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [x, t] : found) out.push_back(t);
    return out;
  }
  // Opens the session menu (and a submenu), clicks `entry`; false when an
  // entry on the way was not shown.
  bool choose(std::string_view entry, std::string_view submenu = {}) {
    page.actions.clear();
    // While "Show Statistics" is visible the menu is already open, so Session is clicked only when
    // it isn't.
    if (!d.shows(tr(page.frame.language, UiText::ShowStatistics))) {
      if (!d.click(tr(page.frame.language, UiText::SessionMenu))) return false;
      // Two frames let the popup open and lay out before it is clicked.
      d.frame(2);
    }
    if (!submenu.empty()) {
      if (!d.click(submenu)) return false;
      d.frame(2);
    }
    if (!d.click(entry)) return false;
    d.frame(2);
    return true;
  }
  // An empty string when nothing was recorded, so a missing action fails the comparison instead of
  // reading past the end.
  std::string last_action() const { return page.actions.empty() ? "" : page.actions.back(); }
};

TEST_F(SessionToolbarGui, HostControlsComeWithTheStreamAndSitInOrder) {
  // Before any stream only the end and full-screen buttons and the connecting status appear.
  d.frame(2);
  EXPECT_TRUE(d.shows("Disconnect"));
  EXPECT_TRUE(d.shows("Full Screen"));
  for (auto absent : {"Session", "+", "\u2212", "1:1", "Ctrl+Alt+Enter leaves full screen"}) {
    EXPECT_FALSE(d.shows(absent)) << absent;
  }
  EXPECT_TRUE(d.shows("Connecting…"));
  stream();
  d.frame(2);
  // "1:1" is missing from the result because it shows only when zoomed; minus comes before plus.
  EXPECT_EQ(order({"+", "\u2212", "1:1", "Session", "Full Screen", "Disconnect"}),
            (std::vector<std::string>{"\u2212", "+", "Session", "Full Screen", "Disconnect"}));
  // flush with the row's right end
  EXPECT_NEAR(d.find("Disconnect")->max.x, 1000 - 12, 1.0f);

  // In full screen the hint text appears and the button changes its wording.
  page.frame.full_screen = true;
  d.frame(2);
  EXPECT_FALSE(d.shows("Full Screen"));
  EXPECT_EQ(order({"Ctrl+Alt+Enter leaves full screen", "Session", "Exit Full Screen", "Disconnect"}),
            (std::vector<std::string>{"Ctrl+Alt+Enter leaves full screen", "Session", "Exit Full Screen",
                                      "Disconnect"}));
  // all centred on one line
  const float mid = d.find("Disconnect")->centre().y;
  for (auto t : {"Ctrl+Alt+Enter leaves full screen", "Session", "+", "Exit Full Screen"}) {
    EXPECT_NEAR(d.find(t)->centre().y, mid, 1.0f) << t;
  }
}

TEST_F(SessionToolbarGui, DisconnectAndFullScreenAreRecorded) {
  d.frame(2);
  // Clicks record their action straight away; no extra frame is needed before the check.
  ASSERT_TRUE(d.click("Disconnect"));
  EXPECT_EQ(page.actions, std::vector<std::string>{"disconnect"});
  page.actions.clear();
  ASSERT_TRUE(d.click("Full Screen"));
  EXPECT_EQ(page.actions, std::vector<std::string>{"full screen"});
}

TEST_F(SessionToolbarGui, ZoomButtonsChangeTheTransformWithinItsLimits) {
  stream();
  d.frame(2);
  // One click takes the zoom from 1 to 1.5 and records no action, since zoom changes the transform
  // directly.
  ASSERT_TRUE(d.click("+"));
  EXPECT_FLOAT_EQ(page.transform.zoom, 1.5f);
  EXPECT_TRUE(d.shows("1:1"));  // in the frame of the click
  EXPECT_TRUE(page.actions.empty());
  // Eight more clicks stop at the upper limit of 8.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(d.click("+"));
  EXPECT_FLOAT_EQ(page.transform.zoom, 8.0f);
  // pan away from the centre, then back to the whole picture
  page.transform.centre_x = 0.2f;
  // "1:1" brings back zoom 1 and re-centres, undoing the pan that was set by hand.
  ASSERT_TRUE(d.click("1:1"));
  EXPECT_FLOAT_EQ(page.transform.zoom, 1.0f);
  EXPECT_FLOAT_EQ(page.transform.centre_x, 0.5f);
  EXPECT_FLOAT_EQ(page.transform.centre_y, 0.5f);
  d.frame();
  EXPECT_FALSE(d.shows("1:1"));
  ASSERT_TRUE(d.click("+"));
  // Plus then minus returns exactly to 1.0, and "1:1" hides again.
  ASSERT_TRUE(d.click("\u2212"));
  EXPECT_FLOAT_EQ(page.transform.zoom, 1.0f);
  EXPECT_FALSE(d.shows("1:1"));
  ASSERT_TRUE(d.click("\u2212"));  // already fitted: stays
  EXPECT_FLOAT_EQ(page.transform.zoom, 1.0f);
}

TEST_F(SessionToolbarGui, HostMenuEntriesGiveTheirActions) {
  stream();
  // Two displays, so the Displays submenu appears; the second has no size, so its entry is just
  // its name.
  page.host.displays = {{1, 2560, 1440, "Studio"}, {2, 0, 0, "Sidecar"}};
  page.host.current_display = 1;
  page.host.privacy_mode = false;
  page.host.sound_on = true;
  page.host.sync_clipboard = true;
  d.frame(2);
  struct Case {
    std::string_view submenu, entry, action;
  };
  // The page never writes actions back into the window, so each toggle reports the opposite of the
  // flag set above: privacy off gives "privacy on" and sound on gives "sound off".
  const Case cases[] = {
      {"", "Fit Front Window", "menu: fit front window"},
      {"", "Privacy Mode", "menu: privacy on"},
      {"", "Sound", "menu: sound off"},
      {"", "Sync Clipboard", "menu: sync off"},
      {"", "Paste PC Clipboard", "menu: paste"},
      {"", "Show Statistics", "menu: stats on"},
      {"Displays", "Studio (2560×1440)", "menu: display 1"},  // the current one too
      {"Displays", "Sidecar", "menu: display 2"},
      {"Mac Shortcuts", "Switch Apps", "menu: keys 65515 65289 Switch Apps"},
      {"Mac Shortcuts", "Lock Screen", "menu: keys 65515 65507 113 Lock Screen"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(choose(c.entry, c.submenu)) << c.entry;
    EXPECT_EQ(last_action(), c.action) << c.entry;
  }
}

TEST_F(SessionToolbarGui, EveryShortcutEntryOfBothTablesIsClickable) {
  stream();
  for (bool pc : {false, true}) {
    // Switching the reported platform swaps the submenu between Mac and PC shortcuts without
    // rebuilding the page.
    page.host.host_details = Ev::HostInfo{
        {}, 0, proto::HostDetailsOptions{pc ? proto::kPlatformWindows : proto::kPlatformMac, std::nullopt}};
    d.frame(2);
    const auto table = pc ? pc_shortcuts() : mac_shortcuts();
    for (const Shortcut& s : table) {
      const std::string_view label = tr(Language::English, s.label);
      ASSERT_TRUE(choose(label, pc ? "PC Shortcuts" : "Mac Shortcuts")) << label;
      // The expected text comes from the same table entry, so this checks that the click carries
      // that entry.
      EXPECT_EQ(last_action(), "menu: " + describe(SessionAction{SessionAction::ShortcutKeys{s}}));
    }
    EXPECT_FALSE(d.shows("Ctrl-Alt-Delete"));  // VNC sessions only
  }
}

TEST_F(SessionToolbarGui, HostMenuShowsOnlyWhatTheHostOffers) {
  stream();
  // one real display plus the two special ones, special displays not offered
  page.host.displays = {{1, 1920, 1080, "Main"}, {proto::kSpecialDisplayA, 0, 0, "A"}, {proto::kSpecialDisplayB, 0, 0, "B"}};
  // Feature value 0x10 on a Mac host; as the absent entries show, it keeps Sound and leaves out
  // the special displays, Fit Front Window and Privacy Mode.
  page.host.host_details = Ev::HostInfo{{}, 0, proto::HostDetailsOptions{proto::kPlatformMac, 0x10}};
  d.frame(2);
  ASSERT_TRUE(d.click("Session"));
  d.frame(2);
  EXPECT_TRUE(d.shows("Sound"));
  // With the special displays filtered out only one display remains, so there is no Displays
  // submenu.
  for (auto absent : {"Displays", "Fit Front Window", "Privacy Mode"}) EXPECT_FALSE(d.shows(absent)) << absent;
  EXPECT_TRUE(d.shows("Mac Shortcuts"));

  // a checkbox leaves the menu open; a button closes it
  page.actions.clear();
  ASSERT_TRUE(d.click("Show Statistics"));
  d.frame(2);
  EXPECT_EQ(page.actions, std::vector<std::string>{"menu: stats on"});
  EXPECT_TRUE(d.shows("Sync Clipboard"));
  ASSERT_TRUE(d.click("Paste PC Clipboard"));
  d.frame(2);
  EXPECT_FALSE(d.shows("Sync Clipboard"));
  // the menu is at least 240 points wide
  ASSERT_TRUE(d.click("Session"));
  d.frame(2);
  // The entry spans the menu minus both side paddings, with 1 point of slack.
  EXPECT_GE(d.find("Paste PC Clipboard")->width(), 240 - 2 * ImGui::GetStyle().WindowPadding.x - 1);
}

TEST_F(SessionToolbarGui, VncToolbarAndMenu) {
  page.vnc = true;
  d.frame(2);
  EXPECT_TRUE(d.shows("Disconnect"));
  // Not yet connected: there is no menu state, so there is no Session button.
  EXPECT_FALSE(d.shows("Session"));
  EXPECT_FALSE(d.shows("+"));
  page.vnc_inputs.connected = true;
  d.frame(2);
  EXPECT_TRUE(d.shows("Session"));
  // The zoom buttons need a picture size, not just a connection.
  EXPECT_FALSE(d.shows("+"));  // no framebuffer size yet
  page.vnc_inputs.picture_size = PictureSize{1024, 768};
  d.frame(2);
  ASSERT_TRUE(d.click("+"));
  EXPECT_FLOAT_EQ(page.transform.zoom, 1.5f);

  ASSERT_TRUE(d.click("Session"));
  d.frame(2);
  // in order, and nothing of a host session
  std::vector<std::pair<float, std::string>> rows;
  // Each entry's top edge is taken so the menu order can be checked by position.
  for (auto t : {"Sync Clipboard", "Paste PC Clipboard", "Mac Shortcuts", "Show Statistics"}) {
    auto w = d.find(t);
    ASSERT_TRUE(w) << t;
    rows.emplace_back(w->min.y, t);
  }
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  for (auto absent : {"Fit Front Window", "Privacy Mode", "Sound", "Displays"}) EXPECT_FALSE(d.shows(absent));

  ASSERT_TRUE(choose("Ctrl-Alt-Delete", "Mac Shortcuts"));
  // A VNC session puts Ctrl-Alt-Delete in the shortcuts submenu: kCtrl and kAlt, then 0xFFFF, in
  // decimal.
  EXPECT_EQ(last_action(), "menu: keys 65507 65513 65535 Ctrl-Alt-Delete");
  ASSERT_TRUE(choose("Sync Clipboard"));
  EXPECT_EQ(last_action(), "menu: sync on");  // the window's flag is off here
  d.click(ImVec2(500, 400));  // the menu stayed open; a click elsewhere closes it
  d.frame();
  EXPECT_FALSE(d.shows("Sync Clipboard"));
  page.actions.clear();
  ASSERT_TRUE(d.click("Disconnect"));
  EXPECT_EQ(page.actions, std::vector<std::string>{"disconnect"});

  // Only the exact string "windows" switches the submenu to PC shortcuts.
  page.vnc_window.computer.host_platform = "windows";
  d.frame(2);
  ASSERT_TRUE(choose("Task Manager", "PC Shortcuts"));
  // kCtrl 0xFFE3, kShift 0xFFE1 and key 0xFF1B in decimal.
  EXPECT_EQ(last_action(), "menu: keys 65507 65505 65307 Task Manager");
}

TEST_F(SessionToolbarGui, StatusAreaFollowsTheWindow) {
  page.host.address_text = "Studio Mac";
  d.frame(2);
  EXPECT_TRUE(d.shows("Studio Mac"));
  // The dot's state number is part of its id, here 1 before any stream.
  EXPECT_TRUE(d.seen().find_id("##status-dot-1"));
  EXPECT_TRUE(d.shows("Connecting…"));
  // The PC badge appears only once the host reports Windows.
  EXPECT_FALSE(d.shows("PC"));

  stream();
  // Going by the expected text, the third and fourth values supply the fps and Mbit/s parts and
  // the first the ms part: 60.4 becomes 60 and 4.2 becomes 4.
  page.host.stats = Ev::Stats{4.2, 1.0, 60.4, 20.0, 0, 0, 0, 0};
  const media::DisplayFrame pic{.width = 1920, .height = 1080, .chroma444 = true, .backend = media::HwBackend::Cuda};
  page.picture = &pic;
  page.host.host_details = Ev::HostInfo{{}, 0, proto::HostDetailsOptions{proto::kPlatformWindows, std::nullopt}};
  d.frame(2);
  EXPECT_TRUE(d.seen().find_id("##status-dot-0"));
  EXPECT_TRUE(d.shows("60 fps  \u00B7  20.0 Mbit/s  \u00B7  4 ms  \u00B7  NVDEC 4:4:4"));
  ASSERT_TRUE(d.shows("PC"));
  // The badge sits to the right of the address name.
  EXPECT_LT(d.find("Studio Mac")->max.x, d.find("PC")->min.x);

  page.host.stalled = true;
  d.frame(2);
  EXPECT_TRUE(d.shows("Reconnecting…"));
  // The stats summary disappears everywhere while stalled, not only from the status text.
  EXPECT_FALSE(d.seen().shows_part("fps"));

  page.host.closed_text = "The other computer ended the session.";
  d.frame(2);
  // The end gives dot state 3.
  EXPECT_TRUE(d.seen().find_id("##status-dot-3"));

  // a name too long for the row: the badge and the status give way, then the
  // name is shortened before the controls
  page.host.stalled = false;
  // 120 W's are too wide for the 1000-point row next to the controls.
  page.host.address_text = std::string(120, 'W');
  d.frame(2);
  EXPECT_FALSE(d.shows("PC"));
  EXPECT_FALSE(d.seen().shows_part("fps"));
  EXPECT_TRUE(d.seen().shows_part("WWW\u2026"));
  const auto controls = d.find("+");
  ASSERT_TRUE(controls);
  for (const auto& w : d.seen().widgets()) {
    if (w.text.starts_with("WWW")) {
      // A shortened name must end before the first control.
      EXPECT_LT(w.max.x, controls->min.x);
    }
  }
}

TEST_F(SessionToolbarGui, StatisticsBoxHangsFromThePictureCorner) {
  d.frame(2);
  EXPECT_TRUE(d.seen().texts().size() > 0);
  // The number of texts drawn without an overlay, so the box can be shown to add exactly its two
  // lines.
  const auto before = d.seen().texts().size();
  page.stats_lines = {"60 fps · 18.4 Mbit/s", "Host bitrate 24000 kbit/s"};
  d.frame(2);
  EXPECT_EQ(d.seen().texts().size(), before + 2);
  const auto first = d.find("60 fps · 18.4 Mbit/s"), second = d.find("Host bitrate 24000 kbit/s");
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->max.y, second->min.y);  // in order, one per line
  // inside the frame: 12 from the corner, then 12 and 8 of margin
  const ViewRect& picture = page.frame.view_rect;
  // With max_x 1000 the text's right edge lands near 976: 12 in from the picture corner, then 12
  // more of box padding.
  EXPECT_NEAR(std::max(first->max.x, second->max.x), picture.max_x - 12 - 12, 1.5f);
  // With min_y 44 the first line's top lands near 64: 12 below the corner, then 8 of padding.
  EXPECT_NEAR(first->min.y, picture.min_y + 12 + 8, 1.5f);
  page.stats_lines.clear();  // no lines, no box
  d.frame(2);
  EXPECT_FALSE(d.shows("Host bitrate 24000 kbit/s"));
}

TEST_F(SessionToolbarGui, ItalianTexts) {
  stream();
  page.frame.language = Language::Italian;
  page.frame.full_screen = true;
  page.stats_lines = {"24 fps · 1.0 Mbit/s", "Colori pieni"};
  d.frame(2);
  for (auto t : {"Scollega", "Esci da schermo intero", "Sessione", "Ctrl+Alt+Invio esce dallo schermo intero",
                 "24 fps · 1.0 Mbit/s", "Colori pieni"}) {
    EXPECT_TRUE(d.shows(t)) << t;
  }
  // "Mostra statistiche" is the Italian "Show Statistics" label, which choose also uses to tell
  // whether the menu is open.
  ASSERT_TRUE(choose("Mostra statistiche"));
  EXPECT_EQ(last_action(), "menu: stats on");
}

}  // namespace
}  // namespace vt::app

namespace vt::app {
namespace {

// Each toolbar in each language on the black toolbar background, with its
// session menu open, then with the statistics box: the pill and the kit
// buttons keep the theme's fills. With VT_SCREENSHOT_DIR set the pictures
// are saved there for review (toolbar-host-en.png, stats-host-en.png, ...).
TEST(SessionToolbarScreens, ToolbarsInBothLanguages) {
  // Pictures are written only when this variable is set; the checks run either way.
  const char* dir = std::getenv("VT_SCREENSHOT_DIR");
  for (bool vnc : {false, true}) {
    for (Language lang : {Language::English, Language::Italian}) {
      ToolbarPage page;
      page.vnc = vnc;
      page.frame.language = lang;
      page.host.address_text = "Studio Mac";
      page.host.stream_info = Ev::StreamStarted{2560, 1440};
      // Stats filled in as for a running session, so the host pill has a full summary to draw.
      page.host.stats = Ev::Stats{4.2, 9.0, 59.9, 18.4, 1, 24000, 12, 3};
      page.host.displays = {{1, 2560, 1440, "Studio Display"}, {2, 1920, 1080, "LG UltraFine"}};
      page.host.current_display = 1;
      const media::DisplayFrame pic{.width = 2560, .height = 1440, .backend = media::HwBackend::Vaapi};
      page.picture = &pic;
      // Connected with a 1920×1080 picture, so the VNC row shows Session and the zoom controls.
      page.vnc_inputs = VncToolbarInputs{true, PictureSize{1920, 1080}, true, false};
      page.transform.zoom = 1.5f;  // "1:1" shows
      page.frame.full_screen = vnc;  // the hint and "Exit Full Screen" on the VNC pictures
      FrameDriver d({1000, 420, 1.0f}, [&] {
        // The black background lies under everything the page draws, so the fills measured below
        // are blends over black.
        ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 1));
        page.draw();
        ImGui::PopStyleColor();
      });
      d.frame(2);
      ASSERT_TRUE(d.click(tr(lang, UiText::SessionMenu)));
      d.frame(3);
      if (vnc) {  // with the shortcuts open
        ASSERT_TRUE(d.click(tr(lang, UiText::MacShortcuts)));
        d.frame(3);
      }
      const auto shot = d.read_back();
      // Found by its localized label, so the same check covers both languages.
      const auto disconnect = d.find(common_text(lang, CommonText::Disconnect));
      ASSERT_TRUE(disconnect);
      // the kit button's fill: white at alpha 20 over black
      EXPECT_GT(gui_testing::count_near(shot, ImVec2(disconnect->min.x + 4, disconnect->min.y + 10),
                                        ImVec2(disconnect->min.x + 12, disconnect->max.y - 10), {20, 20, 20}, 3),
                0);
      if (!vnc) {
        // the summary pill: white at alpha 36 over black, left of the controls
        const auto summary = d.find("60 fps  \u00B7  18.4 Mbit/s  \u00B7  4 ms  \u00B7  VA-API 4:2:0");
        ASSERT_TRUE(summary);
        // More than 50 pixels of the pill's rectangle must match its 36-per-channel fill.
        EXPECT_GT(gui_testing::count_near(shot, ImVec2(summary->min.x, summary->min.y),
                                          ImVec2(summary->max.x, summary->max.y), {36, 36, 36}, 3),
                  50);
        EXPECT_LT(summary->max.x, d.find("1:1")->min.x);
      }
      // then the menu closed and the statistics box up
      d.click(ImVec2(300, 300));
      // The overlay lines come from the real builders for each session kind and language, so the
      // saved pictures show the actual texts.
      page.stats_lines = vnc ? vnc_stats_lines(lang, rfb::RfbStats{{"CopyRect", "Tight"}, 14.2, 3.3, 1.4, 1920, 1080})
                             : host_stats_lines(lang, page.host, &pic, 2300, AudioState{uint32_t{40}});
      d.frame(2);
      const auto stats_shot = d.read_back();
      // The box must be drawn before its picture counts as a statistics picture.
      ASSERT_TRUE(d.shows(page.stats_lines.front()));
      if (dir != nullptr) {
        // Names follow toolbar- or stats-, then host or vnc, then -en or -it.
        const std::string suffix = std::string(vnc ? "vnc" : "host") + (lang == Language::English ? "-en" : "-it");
        ASSERT_TRUE(save_png_file(shot, std::filesystem::path(dir) / ("toolbar-" + suffix + ".png")));
        ASSERT_TRUE(save_png_file(stats_shot, std::filesystem::path(dir) / ("stats-" + suffix + ".png")));
      }
    }
  }
}

}  // namespace
}  // namespace vt::app
