// The session windows' pure parts: the shortcut tables and the key sequences
// they send, the menu state a toolbar builds from a window, the displays the
// menu offers, the host toolbar's status summary and both statistics overlays.
#include <gtest/gtest.h>

#include "input/key_mapping.h"
#include "views/session_menu.h"
#include "views/session_status.h"
#include "views/session_toolbar.h"
#include "views/host_status.h"
#include "views/vnc_view.h"

namespace vt::app {
namespace {

using Ev = client::SessionEvent;
using keys::KeyEvent;

// Modifier values the expected rows are written with; in the toolbar test's action texts the same
// numbers appear in decimal, as 65505, 65507, 65513 and 65515.
constexpr uint32_t kShift = 0xFFE1, kCtrl = 0xFFE3, kAlt = 0xFFE9, kSuper = 0xFFEB;

// One expected table entry: the label as its English text, the modifiers in the order they go
// down, and the key pressed after them.
struct ShortcutRow {
  std::string_view label;  // English
  std::vector<uint32_t> modifiers;
  uint32_t key;
};

// Down in order, key down and up, up in reverse order.
std::vector<KeyEvent> expected_sequence(const ShortcutRow& row) {
  // For {kSuper, kShift} with key 0x35 this gives six events: kSuper down, kShift down, 0x35 down,
  // 0x35 up, kShift up, kSuper up.
  std::vector<KeyEvent> out;
  for (uint32_t m : row.modifiers) out.push_back({m, true});
  out.push_back({row.key, true});
  out.push_back({row.key, false});
  // Walking the modifiers backwards lets go of the last one pressed first, which mirrors the
  // presses.
  for (auto it = row.modifiers.rbegin(); it != row.modifiers.rend(); ++it) out.push_back({*it, false});
  return out;
}

// Checks a table entry by entry and position by position, so a reordered table fails even when
// every entry is present; each entry must match both its English label and the full event sequence
// from build_key_combo.
void expect_table(std::span<const Shortcut> table, const std::vector<ShortcutRow>& rows) {
  // ASSERT rather than EXPECT: a size mismatch stops the test here, before the loop indexes past
  // the shorter side.
  ASSERT_EQ(table.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Tags any failure inside the loop with the row's label, so a broken entry is named in the
    // output.
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(tr(Language::English, table[i].label), rows[i].label);
    EXPECT_EQ(keys::build_key_combo(table[i].modifiers, table[i].key), expected_sequence(rows[i]));
  }
}

TEST(ShortcutTables, MacEntriesSendTheirKeysInOrder) {
  // The Mac table must hold exactly these twelve entries in this order.
  expect_table(mac_shortcuts(), {
                                    {"Switch Apps", {kSuper}, 0xFF09},
                                    {"Mission Control", {kCtrl}, 0xFF52},
                                    {"App Windows", {kCtrl}, 0xFF54},
                                    {"Move Left a Space", {kCtrl}, 0xFF51},
                                    {"Move Right a Space", {kCtrl}, 0xFF53},
                                    {"Spotlight", {kSuper}, 0x20},
                                    {"Show Desktop", {}, 0xFFC8},
                                    {"Switch Windows", {kSuper}, 0x60},
                                    {"Hide App", {kSuper}, 0x68},
                                    {"Screenshot", {kSuper, kShift}, 0x35},
                                    {"Force Quit", {kSuper, kAlt}, 0xFF1B},
                                    {"Lock Screen", {kSuper, kCtrl}, 0x71},
                                });
}

TEST(ShortcutTables, PcEntriesAndCtrlAltDeleteSendTheirKeysInOrder) {
  // "Start Menu" has no modifiers and uses kSuper itself as its key, so its sequence is just
  // kSuper down then kSuper up.
  expect_table(pc_shortcuts(), {
                                   {"Switch Apps", {kAlt}, 0xFF09},
                                   {"Start Menu", {}, kSuper},
                                   {"Task View", {kSuper}, 0xFF09},
                                   {"Search", {kSuper}, 0x73},
                                   {"Show Desktop", {kSuper}, 0x64},
                                   {"File Explorer", {kSuper}, 0x65},
                                   {"Snap Window Left", {kSuper}, 0xFF51},
                                   {"Snap Window Right", {kSuper}, 0xFF53},
                                   {"Close Window", {kAlt}, 0xFFC1},
                                   {"Screenshot", {kSuper, kShift}, 0x73},
                                   {"Task Manager", {kCtrl, kShift}, 0xFF1B},
                                   {"Lock Screen", {kSuper}, 0x6C},
                               });
  // The single Ctrl-Alt-Delete entry is wrapped in a span of length one so the same table check
  // covers it.
  expect_table(std::span(&ctrl_alt_delete_shortcut(), 1), {{"Ctrl-Alt-Delete", {kCtrl, kAlt}, 0xFFFF}});
}

// A host window whose details carry only the given options; the other two HostInfo fields are left
// empty and zero.
HostSessionWindow host_with_details(std::optional<proto::HostDetailsOptions> options) {
  HostSessionWindow w;
  w.host_details = Ev::HostInfo{{}, 0, options};
  return w;
}

TEST(SessionMenuState, HostDetailsDecidePlatformFeaturesAndPc) {
  HostSessionWindow none;  // nothing reported yet
  // A window that has received no host details gives the default state: not VNC, no platform, all
  // features and not a PC.
  auto s = host_menu_state(none);
  EXPECT_FALSE(s.vnc_session);
  EXPECT_EQ(s.platform, std::nullopt);
  EXPECT_EQ(s.features, kAllFeatures);
  EXPECT_FALSE(s.is_pc);

  // Details present but without options act the same as no details for features and platform.
  s = host_menu_state(host_with_details(std::nullopt));  // no option list
  EXPECT_EQ(s.features, kAllFeatures);
  EXPECT_EQ(s.platform, std::nullopt);

  // The Windows platform alone makes the host a PC; a missing feature value still means every
  // feature.
  s = host_menu_state(host_with_details(proto::HostDetailsOptions{proto::kPlatformWindows, std::nullopt}));
  EXPECT_EQ(s.features, kAllFeatures);  // no feature value: all assumed
  EXPECT_TRUE(s.is_pc);

  // 0x0312 keeps only 0x12, so bits above the low byte never reach the menu.
  s = host_menu_state(host_with_details(proto::HostDetailsOptions{proto::kPlatformMac, 0x0312}));
  EXPECT_EQ(s.features, 0x12);  // the low byte
  EXPECT_EQ(s.platform, proto::kPlatformMac);
  EXPECT_FALSE(s.is_pc);

  // The window's display list, current display and toggles pass straight into the state:
  // privacy_mode becomes privacy, sound_on becomes sound, and show_statistics becomes statistics.
  HostSessionWindow w;
  w.displays = {{7, 1920, 1080, "Main"}};
  w.current_display = 7;
  w.privacy_mode = true;
  w.sound_on = false;
  w.sync_clipboard = false;
  w.show_statistics = true;
  s = host_menu_state(w);
  EXPECT_EQ(s.displays, w.displays);
  EXPECT_EQ(s.current_display, 7u);
  EXPECT_TRUE(s.privacy);
  EXPECT_FALSE(s.sound);
  EXPECT_FALSE(s.sync_clipboard);
  EXPECT_TRUE(s.statistics);
}

TEST(SessionMenuState, VncUsesPcShortcutsOnlyForExactlyWindows) {
  // The platform check is case-sensitive: "Windows" does not count as a PC, and neither does a
  // missing platform.
  for (auto [platform, pc] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"windows", true}, {"Windows", false}, {"mac", false}, {std::nullopt, false}}) {
    VncSessionWindow w;
    w.computer.host_platform = platform;
    // Whatever the platform, the VNC state has the VNC flag set, no displays and privacy off; the
    // other two flags come from these inputs.
    const auto s = vnc_menu_state(w, VncToolbarInputs{true, std::nullopt, true, true});
    EXPECT_EQ(s.is_pc, pc) << platform.value_or("(none)");
    EXPECT_TRUE(s.vnc_session);
    EXPECT_TRUE(s.displays.empty());
    EXPECT_FALSE(s.privacy);
    EXPECT_TRUE(s.sync_clipboard);
    EXPECT_TRUE(s.statistics);
  }
}

TEST(SessionMenuDisplays, SpecialDisplaysOnlyWithTheirFeatureAndLabelsBySize) {
  SessionMenuState s;
  // One ordinary display, then the two special ids, one of which has no size.
  s.displays = {{1, 2560, 1440, "Studio"}, {proto::kSpecialDisplayA, 0, 0, "Front window"}, {proto::kSpecialDisplayB, 800, 600, "B"}};
  // Clearing only the special-display bit drops both special ids and leaves "Studio" on its own.
  s.features = kAllFeatures & ~kFeatureSpecialDisplays;
  ASSERT_EQ(offered_displays(s).size(), 1u);  // one display left: no submenu
  s.features = kAllFeatures;
  EXPECT_EQ(offered_displays(s).size(), 3u);
  // A display with both sizes shows them after its name.
  EXPECT_EQ(display_item_label(s.displays[0]), "Studio (2560×1440)");
  EXPECT_EQ(display_item_label(s.displays[1]), "Front window");
  // A zero in either dimension is enough to leave the size out, as with 1024 by 0 here.
  EXPECT_EQ(display_item_label({2, 1024, 0, "Half"}), "Half");
}

// A decoded frame with only the fields the status texts read; the size defaults to 1280×720.
media::DisplayFrame picture(media::HwBackend backend, bool chroma444, uint64_t w = 1280, uint64_t h = 720) {
  media::DisplayFrame f;
  f.width = w;
  f.height = h;
  f.chroma444 = chroma444;
  f.backend = backend;
  return f;
}

// The drop, bitrate and fragment figures are fixed here (3, 24000, 11, 2), so every expected
// statistics line below repeats these numbers.
Ev::Stats stats(double fps, double mbps, std::optional<double> latency, std::optional<double> rtt = std::nullopt) {
  Ev::Stats s;
  s.fps = fps;
  s.mbps = mbps;
  s.latency_ms = latency;
  s.rtt_ms = rtt;
  s.frames_dropped = 3;
  s.host_kbps = 24000;
  s.fragments_rebuilt = 11;
  s.fragments_requested = 2;
  return s;
}

TEST(HostStatus, SummaryPartsFollowWhatIsKnown) {
  const auto nvdec444 = picture(media::HwBackend::Cuda, true);
  const auto sw420 = picture(media::HwBackend::Software, false);
  // With neither stats nor a picture, only the localized connecting text remains.
  EXPECT_EQ(host_summary_text(Language::English, std::nullopt, nullptr), "Connecting…");
  EXPECT_EQ(host_summary_text(Language::Italian, std::nullopt, nullptr), "Collegamento…");
  // A picture alone gives just the decoder part: the Cuda backend with 4:4:4 reads "NVDEC 4:4:4".
  EXPECT_EQ(host_summary_text(Language::English, std::nullopt, &nvdec444), "NVDEC 4:4:4");
  // Parts are joined by two spaces, a middle dot and two spaces; 59.6 fps rounds to 60, 12.34
  // Mbit/s to 12.3 and 3.4 ms to 3.
  EXPECT_EQ(host_summary_text(Language::English, stats(59.6, 12.34, 3.4), &sw420),
            "60 fps  \u00B7  12.3 Mbit/s  \u00B7  3 ms  \u00B7  software 4:2:0");
  // Without a latency or a picture those parts are dropped rather than left blank, and 0.06 Mbit/s
  // rounds up to 0.1.
  EXPECT_EQ(host_summary_text(Language::English, stats(30, 0.06, std::nullopt), nullptr), "30 fps  \u00B7  0.1 Mbit/s");
}

// The toolbar's status text: the summary while the session runs,
// "Reconnecting…" while stalled, and "Disconnected" once it ended, as the
// panel says (also when it ended before any picture, or while stalled).
TEST(HostStatus, StatusTextSaysWhatThePanelSays) {
  HostSessionWindow w;
  EXPECT_EQ(host_status_text(Language::English, w, nullptr), "Connecting…");
  // Once the session has ended, the panel's generic word replaces the closing reason, even with no
  // stats received.
  w.closed_text = "The other computer isn't responding.";
  EXPECT_EQ(host_status_text(Language::English, w, nullptr), "Disconnected");
  EXPECT_EQ(host_status_text(Language::Italian, w, nullptr), "Scollegato");
  HostSessionWindow streaming;
  streaming.stats = stats(30, 2.5, std::nullopt);
  EXPECT_EQ(host_status_text(Language::English, streaming, nullptr), "30 fps  \u00B7  2.5 Mbit/s");
  streaming.stalled = true;
  // Being stalled overrides the stats summary.
  EXPECT_EQ(host_status_text(Language::Italian, streaming, nullptr), "Ricollegamento…");
  // An end overrides being stalled.
  streaming.closed_text = "gone";
  EXPECT_EQ(host_status_text(Language::English, streaming, nullptr), "Disconnected");
}

TEST(HostStatus, DotFollowsEndStallAndStream) {
  HostSessionWindow w;
  // The dot reads 0 only while a stream runs with no stall and no end.
  EXPECT_EQ(host_status_dot_state(w), 1);  // no stream yet
  w.stream_info = Ev::StreamStarted{1920, 1080};
  EXPECT_EQ(host_status_dot_state(w), 0);
  w.stalled = true;
  EXPECT_EQ(host_status_dot_state(w), 1);
  w.closed_text = "gone";
  // Ending outranks the stall that is still set.
  EXPECT_EQ(host_status_dot_state(w), 3);
}

TEST(HostStatistics, LinesCarryTheSessionFigures) {
  HostSessionWindow w;
  w.stream_info = Ev::StreamStarted{2560, 1440};
  w.stats = stats(59.6, 18.24, 4.6, 9.4);
  const auto pic = picture(media::HwBackend::Vaapi, false, 2560, 1440);
  // Latency 4.6 and round trip 9.4 round to 5 and 9 ms; the 2345 passed in appears as "decode 2.3
  // ms"; and the stream size followed by the picture size makes the "of" line.
  EXPECT_EQ(host_stats_lines(Language::English, w, &pic, 2345, AudioState{uint32_t{42}}),
            (std::vector<std::string>{
                "60 fps · 18.2 Mbit/s",
                "Network latency 5 ms",
                "Round trip 9 ms",
                "Frames lost 3 · packets recovered 11 · asked again 2",
                "Host bitrate 24000 kbit/s",
                "Decoder VA-API 4:2:0 · decode 2.3 ms",
                "Picture 2560×1440 of 2560×1440",
                "Sound buffer 42 ms",
            }));

  // no latency or round trip measured, sound off, no picture yet
  w.stats = stats(24, 1, std::nullopt);
  // With sound off, no sound line appears even though a buffer value is passed; a null picture
  // drops both the decoder line and the picture line.
  w.sound_on = false;
  EXPECT_EQ(host_stats_lines(Language::Italian, w, nullptr, 0, AudioState{uint32_t{42}}),
            (std::vector<std::string>{
                "24 fps · 1.0 Mbit/s",
                "Fotogrammi persi 3 · pacchetti ricostruiti 11 · richiesti di nuovo 2",
                "Bitrate dell'host 24000 kbit/s",
            }));

  // a failed sound output; no output at all gives no line
  w.stats.reset();
  // Without stats, the fps, drop and bitrate lines are all gone, and only the sound failure line
  // is left.
  w.sound_on = true;
  EXPECT_EQ(host_stats_lines(Language::English, w, nullptr, 0, AudioState{std::string("device busy")}),
            std::vector<std::string>{"No sound output on this PC: device busy"});
  EXPECT_TRUE(host_stats_lines(Language::English, w, nullptr, 0, std::nullopt).empty());

  // the overlay is up only while switched on, streaming and not ended
  EXPECT_FALSE(host_stats_shown(w));
  w.show_statistics = true;
  EXPECT_TRUE(host_stats_shown(w));
  w.closed_text = "ended";
  EXPECT_FALSE(host_stats_shown(w));
}

TEST(VncStatistics, LinesCarryTheSessionFigures) {
  // No RFB stats at all gives no lines, not an empty frame of lines.
  EXPECT_TRUE(vnc_stats_lines(Language::English, std::nullopt).empty());
  rfb::RfbStats s;
  s.encodings_seen = {"Raw", "CopyRect", "Tight"};
  s.updates_per_second = 14.4;
  s.mbit_per_second = 3.26;
  s.decode_ms = 1.26;
  s.width = 1024;
  s.height = 768;
  // Update rate 14.4 rounds to 14, 3.26 Mbit/s to 3.3 and 1.26 ms to 1.3; the encodings are joined
  // by comma and space in the order they were seen.
  EXPECT_EQ(vnc_stats_lines(Language::English, s), (std::vector<std::string>{
                                                       "14 fps · 3.3 Mbit/s",
                                                       "Picture 1024×768 of 1024×768",
                                                       "Decoder RFB · decode 1.3 ms",
                                                       "Encodings Raw, CopyRect, Tight",
                                                       "Full colour",
                                                   }));
  // With no encodings seen, that line is dropped, and the 16-bit flag switches the last line to
  // its 16-bit wording.
  s.encodings_seen.clear();
  s.sixteen_bit = true;
  const auto it = vnc_stats_lines(Language::Italian, s);
  ASSERT_EQ(it.size(), 4u);  // no encodings line
  EXPECT_EQ(it.back(), "Colori a 16 bit");
}

}  // namespace
}  // namespace vt::app
