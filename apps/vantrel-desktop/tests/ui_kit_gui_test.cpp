// The UI kit's widgets in a real window: drawn, found by the recorder,
// clicked, disabled; and the frame driver's events reaching the window.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <imgui.h>

#include "vt/gui_testing/frame_driver.h"
#include "vt/gui_testing/pixels.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

using gui_testing::FrameDriver;
using gui_testing::Rgb;

// Flags for a root window with no title bar or border that can't be moved and keeps no saved
// layout, so widgets sit at the same place in every run.
constexpr ImGuiWindowFlags kRoot = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings;

// Each page's callback opens this every frame at the origin, sized to the whole display, and must
// close it with ImGui::End.
void begin_root() {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("##root", nullptr, kRoot);
}

// Counters that kit_page raises when a button reports a click; the two for disabled buttons must
// stay at zero.
struct Clicks {
  int connect = 0, cancel = 0, disabled_save = 0, disabled_delete = 0, wide = 0;
};

// Drawn once a frame: four status dots, a caption, a body label, three enabled buttons on one row
// and two disabled ones below.
void kit_page(Clicks& clicks) {
  begin_root();
  // States 0 to 3 give the dots recorded as "##status-dot-0" to "##status-dot-3", which the tests
  // look up by id.
  for (int state = 0; state < 4; ++state) {
    ui::status_dot(state);
    ImGui::SameLine();
  }
  // The last dot's SameLine would leave the caption on the dots' row; NewLine ends that row.
  ImGui::NewLine();
  ui::caption_label("Paired Devices");
  ui::body_label("Body text");
  if (ui::primary_button("Connect").clicked) ++clicks.connect;
  ImGui::SameLine();
  if (ui::secondary_button("Cancel").clicked) ++clicks.cancel;
  ImGui::SameLine();
  if (ui::secondary_button("A rather long button label").clicked) ++clicks.wide;
  // Save and Delete lie inside BeginDisabled, so a click on them must never raise their counters.
  ImGui::BeginDisabled();
  if (ui::primary_button("Save").clicked) ++clicks.disabled_save;
  ImGui::SameLine();
  if (ui::secondary_button("Delete").clicked) ++clicks.disabled_delete;
  ImGui::EndDisabled();
  ImGui::End();
}

TEST(UiKitGui, WidgetsAreDrawnFoundAndSized) {
  Clicks clicks;
  FrameDriver d({800, 600, 1.0f}, [&] { kit_page(clicks); });
  // Two frames, so the widgets have their final sizes before they are measured.
  d.frame(2);
  // caption in upper case; every text and dot recorded
  EXPECT_TRUE(d.shows("PAIRED DEVICES"));
  EXPECT_FALSE(d.shows("Paired Devices"));
  EXPECT_TRUE(d.shows("Body text"));
  for (int s = 0; s < 4; ++s) {
    auto dot = d.seen().find_id("##status-dot-" + std::to_string(s));
    ASSERT_TRUE(dot) << s;
    EXPECT_FLOAT_EQ(dot->width(), 10);
    EXPECT_FLOAT_EQ(dot->height(), 10);
  }
  auto connect = d.find("Connect"), cancel = d.find("Cancel"), wide = d.find("A rather long button label");
  ASSERT_TRUE(connect && cancel && wide);
  // The primary button's minimum width is 96 and the secondary's 80, both 34 high.
  EXPECT_FLOAT_EQ(connect->width(), 96);  // short texts take the minimum
  EXPECT_FLOAT_EQ(connect->height(), 34);
  EXPECT_FLOAT_EQ(cancel->width(), 80);
  EXPECT_FLOAT_EQ(cancel->height(), 34);
  EXPECT_GT(wide->width(), 96);  // a longer text widens the button
  EXPECT_TRUE(connect->enabled);
  EXPECT_FALSE(d.find("Save")->enabled);
  EXPECT_FALSE(d.find("Delete")->enabled);
}

TEST(UiKitGui, ClicksReachEnabledButtonsOnly) {
  Clicks clicks;
  FrameDriver d({800, 600, 1.0f}, [&] { kit_page(clicks); });
  d.frame(2);
  ASSERT_TRUE(d.click("Connect"));
  EXPECT_EQ(clicks.connect, 1);
  ASSERT_TRUE(d.click("Cancel"));
  EXPECT_EQ(clicks.cancel, 1);
  // The recorder still finds disabled buttons, so click succeeds; only the counters show whether
  // the press counted.
  ASSERT_TRUE(d.click("Save"));
  ASSERT_TRUE(d.click("Delete"));
  EXPECT_EQ(clicks.disabled_save, 0);
  EXPECT_EQ(clicks.disabled_delete, 0);
  EXPECT_EQ(clicks.connect, 1);
  // a press and release within one frame is still one click
  const ImVec2 c = d.find("Connect")->centre();
  // Hover first and let a frame pass, so the press and release that follow land on a hovered
  // button.
  d.move_to(c);
  d.frame();
  d.press(c);
  d.release(c);
  d.frame(3);
  EXPECT_EQ(clicks.connect, 2);
  // pressing outside and releasing on the button is no click
  d.press(ImVec2(700, 550));
  d.frame();
  d.move_to(c);
  d.release(c);
  d.frame(2);
  EXPECT_EQ(clicks.connect, 2);
}

TEST(UiKitGui, ColoursOnScreen) {
  Clicks clicks;
  FrameDriver d({800, 600, 1.0f}, [&] { kit_page(clicks); });
  d.frame(2);
  const auto pic = d.read_back();
  const auto& seen = d.seen();
  // Inset by 2 px on each side, so edge pixels blended with the background are left out of the
  // counts.
  auto inside = [](const ui::RecordedWidget& w) {
    return std::pair{ImVec2(w.min.x + 2, w.min.y + 2), ImVec2(w.max.x - 2, w.max.y - 2)};
  };
  const Rgb black{0, 0, 0};
  // primary: opaque white fill with black text
  auto [cmin, cmax] = inside(*seen.find("Connect"));
  // Connect is 96 x 34, so its inset area is 92 x 30 = 2760 pixels; more than 1500 near white
  // means the fill covers over half of it.
  EXPECT_GT(gui_testing::count_near(pic, cmin, cmax, {255, 255, 255}), 1500);
  EXPECT_GT(gui_testing::count_near(pic, cmin, cmax, black, 8), 10);
  // disabled primary: white at alpha 56 over the black panel, text #5C5C60
  auto [smin, smax] = inside(*seen.find("Save"));
  EXPECT_GT(gui_testing::count_near(pic, smin, smax, gui_testing::over(56, 56, 56, 56, black)), 1500);
  EXPECT_GT(gui_testing::count_near(pic, smin, smax, {0x5C, 0x5C, 0x60}, 3), 10);
  // Not a single pure white pixel may appear, so the enabled fill colour must not leak into the
  // disabled one.
  EXPECT_EQ(gui_testing::count_near(pic, smin, smax, {255, 255, 255}, 2), 0);
  // secondary: white at alpha 20 over black
  auto [kmin, kmax] = inside(*seen.find("Cancel"));
  // Cancel's inset area is 76 x 30 = 2280 pixels, of which more than 1000 must show the faint
  // fill.
  EXPECT_GT(gui_testing::count_near(pic, kmin, kmax, gui_testing::over(20, 20, 20, 20, black)), 1000);
  // dots: filled centres in their colours; the ring leaves its centre empty
  auto centre_of = [&](int s) {
    // The float centre is truncated to whole pixel coordinates before it is sampled.
    const ImVec2 c = seen.find_id("##status-dot-" + std::to_string(s))->centre();
    return gui_testing::pixel_at(pic, static_cast<int>(c.x), static_cast<int>(c.y));
  };
  EXPECT_EQ(centre_of(0), (Rgb{0xEB, 0xEB, 0xEB}));
  EXPECT_EQ(centre_of(1), black);
  EXPECT_EQ(centre_of(2), (Rgb{0x5C, 0x5C, 0x60}));
  EXPECT_EQ(centre_of(3), (Rgb{0xFF, 0x69, 0x61}));
  // Dot 1's centre is black, so its drawn ring is found instead as grey pixels within its 10 x 10
  // box.
  const auto ring = *seen.find_id("##status-dot-1");
  EXPECT_GT(gui_testing::count_near(pic, ring.min, ring.max, {0x96, 0x96, 0x96}, 30), 4);
  // caption in the weak text colour
  const auto cap = *seen.find("PAIRED DEVICES");
  EXPECT_GT(gui_testing::count_near(pic, cap.min, cap.max, {0x98, 0x98, 0x9C}, 8), 5);
  EXPECT_EQ(gui_testing::count_near(pic, cap.min, cap.max, {0xF5, 0xF5, 0xF7}, 20), 0);
}

TEST(UiKitGui, DriverEventsReachTheWindow) {
  // 64 bytes, terminator included; "Città → 5" takes 12 bytes in UTF-8 (à 2, → 3), well within it.
  char buf[64] = "";
  float scroll = 0;
  FrameDriver d({640, 480, 1.0f}, [&] {
    begin_root();
    ImGui::InputText("##field", buf, sizeof buf);
    // Records the InputText under "##field", so find_id can locate it for the click.
    ui::record_last_item(ui::WidgetKind::Field, "##field");
    ImGui::BeginChild("##list", ImVec2(300, 200), true);
    for (int i = 0; i < 50; ++i) ui::body_label("row " + std::to_string(i));
    // Read inside the child each frame, so the value is the list's own scroll position.
    scroll = ImGui::GetScrollY();
    ImGui::EndChild();
    ImGui::End();
  });
  d.frame(2);
  auto field = d.seen().find_id("##field");
  ASSERT_TRUE(field);
  d.click(field->centre());
  d.type_text("Città → 5");
  d.frame(2);
  EXPECT_STREQ(buf, "Città → 5");
  // One backspace removes the one-byte "5"; the expected text keeps the trailing space.
  d.key(SDL_SCANCODE_BACKSPACE);
  d.frame();
  EXPECT_STREQ(buf, "Città → ");
  d.key(SDL_SCANCODE_A, KMOD_CTRL);  // select all, then type over it
  d.type_text("x");
  d.frame(2);
  EXPECT_STREQ(buf, "x");

  // The wheel only scrolls the list while the pointer is over it, hence the move and a frame
  // first.
  d.move_to(d.find("row 1")->centre());
  d.frame();
  d.wheel(0, -3);
  d.frame(2);
  EXPECT_GT(scroll, 0.0f);

  // A drop goes to the shell's own queue, which take_dropped_files empties; the space in the path
  // survives.
  d.drop_file("/tmp/some file.txt");
  d.frame();
  const auto dropped = d.shell().take_dropped_files();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], "/tmp/some file.txt");

  ASSERT_TRUE(d.resize(700, 500));
  EXPECT_EQ(d.read_back().width, 700u);
}

TEST(UiKitGui, RepaintHookWakesTheWindowFromAnotherThread) {
  FrameDriver d({320, 240, 1.0f}, [] {});
  d.frame(2);
  // Drain every pending event with a zero wait, so the later pump can only return true through the
  // hook's wake.
  while (d.shell().pump_events(0)) {
  }
  const RepaintHook hook = d.shell().repaint_hook();
  // The hook runs on another thread and is joined before pumping, so its wake is already queued.
  std::jthread worker([hook] { (*hook)(); });
  worker.join();
  const auto start = std::chrono::steady_clock::now();
  // The pump must return well inside its 20000 wait rather than at the end of it.
  EXPECT_TRUE(d.shell().pump_events(20000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vt::app

namespace vt::app {
namespace {

TEST(UiKitGui, FormWidgetsTakeTypingTogglesAndChoices) {
  std::string name, password;
  bool checked = false;
  int choice = 0;
  std::string cut;
  gui_testing::FrameDriver d({640, 480, 1.0f}, [&] {
    begin_root();
    // A width of 0 makes the field take the rest of the row, more than 500 of the 640.
    ui::text_field("name", name, "Name", 200);
    ui::text_field("password", password, "Password", 0, true);
    ui::checkbox("View Only", checked);
    for (int i = 0; i < 3; ++i) {
      if (i > 0) ImGui::SameLine();
      // Each choice button is told whether it is the current one; a click makes it current.
      if (ui::choice_button(i == 0 ? "One" : i == 1 ? "Two" : "Three", choice == i).clicked) choice = i;
    }
    // Recomputed each frame: the text is cut so that it fits 90 px at size 14.
    cut = ui::elide("A rather long computer name", ui::font(ui::TextStyle::Body), 14.0f, 90.0f);
    ImGui::End();
  });
  d.frame(2);
  auto field = d.seen().find("Name", ui::WidgetKind::Field);
  ASSERT_TRUE(field);
  EXPECT_FLOAT_EQ(field->width(), 200.0f);
  EXPECT_GT(d.seen().find("Password", ui::WidgetKind::Field)->width(), 500.0f);  // the rest of the row
  ASSERT_TRUE(d.click("Name"));
  d.type_text("Studio é");
  d.frame(2);
  EXPECT_EQ(name, "Studio é");
  ASSERT_TRUE(d.click("Password"));
  d.type_text(" p w ");
  d.frame(2);
  EXPECT_EQ(password, " p w ");
  ASSERT_TRUE(d.click("View Only"));
  d.frame();
  EXPECT_TRUE(checked);
  ASSERT_TRUE(d.click("Three"));
  d.frame();
  EXPECT_EQ(choice, 2);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  EXPECT_TRUE(cut.starts_with("A rather"));
  // The measured width includes the ellipsis.
  EXPECT_LE(ui::font(ui::TextStyle::Body)->CalcTextSizeA(14.0f, FLT_MAX, 0.0f, cut.c_str()).x, 90.0f);
  EXPECT_EQ(ui::elide("Mac", ui::font(ui::TextStyle::Body), 14.0f, 90.0f), "Mac");
  // an accented letter is never cut in half
  const std::string accents = ui::elide("ééééééééééééééééééééé", ui::font(ui::TextStyle::Body), 14.0f, 60.0f);
  // é takes 2 bytes in UTF-8 and the ellipsis 3, so an uncut letter leaves an even rest: four é
  // give 8 + 3 = 11 bytes.
  EXPECT_EQ((accents.size() - 3) % 2, 0u);
}

}  // namespace
}  // namespace vt::app
