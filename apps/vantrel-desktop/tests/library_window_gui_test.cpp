// The library window in a real window: search, a card's click and menu, the
// editor, delete and Paired Devices sheets against real files and a real
// identity store, the sample cards, and the layout at three window sizes.
#include <gtest/gtest.h>

#include <SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fake_vnc_server.h"
#include "library/sheets.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/store/library.h"
#include "vt/store/targets.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

using gui_testing::AppDriver;
using gui_testing::DriverConfig;
namespace fs = std::filesystem;

// A data folder holding a library of the given computers.
struct DataFolder {
  // Declared first, so the folder exists before the constructor body saves into it. Each
  // DataFolder has its own directory, so tests never share a library file.
  vt::testing::TempDir dir{"vt-library-gui"};
  // Writes computers.json with exactly these computers. EXPECT rather than ASSERT: a failed save
  // is reported, but the object is still built.
  explicit DataFolder(std::vector<store::Computer> computers) {
    store::Library lib;
    lib.computers = std::move(computers);
    lib.file_path = dir.path() / "computers.json";
    EXPECT_TRUE(store::save_library(lib));
  }
  // Only the store path is set, so the app opens this folder's library and its other defaults stay
  // as they are.
  Options options() const {
    Options o;
    o.store = dir.path();
    return o;
  }
  // The raw bytes on disk, for checks on the file's exact JSON text rather than on what a reopen
  // parses.
  std::string file_text() const {
    std::ifstream in(dir.path() / "computers.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Reads the folder from disk, independent of the app's in-memory library. If opening fails, it
  // records a failure and returns an empty Library, so later index and size checks fail without
  // touching a missing value.
  store::Library reopened() const {
    auto lib = store::open_library(dir.path());
    EXPECT_TRUE(lib);
    return lib ? std::move(*lib) : store::Library{};
  }
  // A folder in place of the library file: every later save fails.
  void refuse_writes() const {
    // Removes the file, then puts an empty directory under the same name. Any write to that path
    // as a file then fails.
    fs::remove(dir.path() / "computers.json");
    fs::create_directory(dir.path() / "computers.json");
  }
};

store::Computer computer(std::string name, std::string host) { return store::new_computer(name, host); }

// Clicks the widget showing `text` and draws two frames.
void click(AppDriver& d, std::string_view text) {
  // ASSERT in a void helper returns only from the helper, so the test goes on after a widget that
  // isn't shown and reports later checks too.
  ASSERT_TRUE(d.click(text)) << "not shown: " << text;
  d.frame(2);
}

// Looks the card up by its "##card-" + id widget id. If it is not found, this records a failure
// and returns (-1, -1), a point outside the window.
ImVec2 card_centre(AppDriver& d, const std::string& id) {
  auto card = d.seen().find_id("##card-" + id);
  EXPECT_TRUE(card) << id;
  return card ? card->centre() : ImVec2(-1, -1);
}

void open_card_menu(AppDriver& d, const std::string& id) {
  // A right click on the card's centre opens its menu. The two frames let the menu be drawn before
  // a caller clicks an item.
  d.click(card_centre(d, id), SDL_BUTTON_RIGHT);
  d.frame(2);
}

// Clicks into the field with `hint`, selects what it holds and types `text`.
void type_into(AppDriver& d, std::string_view hint, std::string_view text) {
  ASSERT_TRUE(d.click(hint)) << "no field " << hint;
  d.frame();
  // Ctrl+A selects all the field holds and Delete clears it, each in its own frame. So typing
  // replaces the text rather than adding to it, and an empty `text` leaves the field empty.
  d.key(SDL_SCANCODE_A, KMOD_CTRL);
  d.frame();
  d.key(SDL_SCANCODE_DELETE);
  d.frame();
  d.type_text(text);
  d.frame(2);
}

TEST(LibraryWindowGui, SearchIgnoresCaseAndMatchesAccents) {
  DataFolder data({computer("Élodie's iMac", "10.0.0.2"), computer("MAC MINI", "10.0.0.3"),
                   computer("Studio", "10.0.0.4")});
  AppDriver d(data.options());
  d.frame(2);
  for (const char* n : {"Élodie's iMac", "MAC MINI", "Studio"}) EXPECT_TRUE(d.shows(n)) << n;
  // Upper-case "ÉLODIE" still finds "Élodie's iMac", so the case folding covers the accented É as
  // well as ASCII.
  type_into(d, "Search Computers", "ÉLODIE");
  EXPECT_TRUE(d.shows("Élodie's iMac"));
  EXPECT_FALSE(d.shows("MAC MINI"));
  // The blanks around "mac" are ignored. It matches inside "iMac" and "MAC MINI" but not "Studio".
  type_into(d, "Search Computers", "  mac ");
  EXPECT_TRUE(d.shows("Élodie's iMac"));
  EXPECT_TRUE(d.shows("MAC MINI"));
  EXPECT_FALSE(d.shows("Studio"));
  type_into(d, "Search Computers", "10.0.0.4");  // the host matches too
  EXPECT_TRUE(d.shows("Studio"));
  type_into(d, "Search Computers", "zzz");
  // With no match, "No Results" takes the place of the COMPUTERS caption.
  EXPECT_TRUE(d.shows("No Results"));
  EXPECT_FALSE(d.shows("COMPUTERS"));
  EXPECT_TRUE(d.seen().find("Search Computers"));  // the field stays
}

TEST(LibraryWindowGui, EmptyLibraryShowsTheWelcomeFrame) {
  // An empty library shows the welcome frame and no search field at all, unlike a search with no
  // match.
  DataFolder data({});
  AppDriver d(data.options());
  d.frame(2);
  EXPECT_TRUE(d.shows("Welcome to Vantrel"));
  EXPECT_FALSE(d.seen().find("Search Computers"));
  EXPECT_FALSE(d.shows("COMPUTERS"));
  EXPECT_FALSE(d.shows("No Results"));
}

TEST(LibraryWindowGui, CardClickStartsASessionWithTheSavedPassword) {
  vt::testing::FakeVncOptions fo;
  // Security type 2 is RFB's VNC authentication, so the session must send a password the fake
  // server checks against "sésame".
  fo.security = {2};
  fo.password = "sésame";
  vt::testing::FakeVncServer server(fo);
  store::Computer c = computer("Lab", "127.0.0.1");
  c.port = server.port();
  c.connection_mode = store::ConnectionMode::ScreenSharing;
  DataFolder data({c});
  AppDriver d(data.options());
  // The secret is stored under "password:" + the computer's id before the first frame, so the
  // card's click finds it.
  ASSERT_TRUE(d.app().library_view.secrets->lock()->set_secret("password:" + c.id, "sésame"));
  d.frame(2);
  d.click(card_centre(d, c.id));
  d.frame();
  // One frame after the click, the VNC session already exists and belongs to this computer.
  ASSERT_TRUE(d.app().sessions && d.app().sessions->vnc());
  EXPECT_EQ(d.app().sessions->vnc()->computer.id, c.id);
  // the server saw the password accepted and the first update asked for
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string seen;
  // Each round draws a frame so the session can make progress, then waits up to 100 ms for the
  // server to report "update-request". It stops at the first report or after 60 seconds.
  while (std::chrono::steady_clock::now() < until && seen.empty()) {
    d.frame();
    seen = server.wait_for("update-request", std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(seen.empty());
}

TEST(LibraryWindowGui, EditorValidatesTrimsAndAddsToTheFile) {
  DataFolder data({computer("Existing", "10.0.0.9")});
  AppDriver d(data.options());
  d.frame(2);
  click(d, "Add Computer");
  ASSERT_TRUE(d.app().library_view.editor);
  EXPECT_TRUE(d.shows("New Computer"));
  ASSERT_TRUE(d.find("Save"));
  // An empty form can't be saved.
  EXPECT_FALSE(d.find("Save")->enabled);
  click(d, "Show Advanced Settings");
  ComputerEditor& e = *d.app().library_view.editor;
  // the validation table: what each form state does to "Save"
  struct Case {
    const char* name;
    const char* host;
    const char* port;
    bool enabled;
  };
  // Each case sets name, host and port text, and records whether Save is enabled. Blanks, a
  // leading plus and leading zeros are accepted around 5900. 0 and 65536 are refused at each end
  // of the range, as are a sign with no digits, an empty port, an inner blank, a negative number,
  // and a name or host of blanks only.
  for (const Case& c : {Case{"Mac", "10.0.0.5", "5900", true}, Case{"Mac", "10.0.0.5", " +5900 ", true},
                        Case{"Mac", "10.0.0.5", "005900", true}, Case{"Mac", "10.0.0.5", "0", false},
                        Case{"Mac", "10.0.0.5", "-1", false}, Case{"Mac", "10.0.0.5", "+", false},
                        Case{"Mac", "10.0.0.5", "", false}, Case{"Mac", "10.0.0.5", "59 00", false},
                        Case{"Mac", "10.0.0.5", "65536", false}, Case{"   ", "10.0.0.5", "5900", false},
                        Case{"Mac", "  ", "5900", false}}) {
    // Writes the editor's state directly instead of typing. One frame is enough for Save's enabled
    // state to follow.
    e.computer.name = c.name;
    e.computer.host = c.host;
    e.port_text = c.port;
    d.frame();
    ASSERT_TRUE(d.find("Save"));
    EXPECT_EQ(d.find("Save")->enabled, c.enabled) << c.name << "|" << c.host << "|" << c.port;
  }
  // typed through the fields: blanks around the name go, the password stays exact
  type_into(d, "Name", "  Studio  ");
  type_into(d, "Address (e.g. 192.168.1.20 or mac.local)", " 10.0.0.7 ");
  e.port_text = "5901";
  type_into(d, "Password", "  pw ");
  // The field keeps the blanks as typed. Trimming happens on save, as the reopened name "Studio"
  // shows.
  EXPECT_EQ(d.app().library_view.editor->computer.name, "  Studio  ");  // the sheet shows the blanks
  click(d, "Save");
  EXPECT_FALSE(d.app().library_view.editor);
  const store::Library lib = data.reopened();
  ASSERT_EQ(lib.computers.size(), 2u);
  // The new computer is appended after "Existing", at index 1.
  EXPECT_EQ(lib.computers[1].name, "Studio");
  EXPECT_EQ(lib.computers[1].host, "10.0.0.7");
  EXPECT_EQ(lib.computers[1].port, 5901);
  // The file writes the key, a colon, a space and the trimmed name.
  EXPECT_NE(data.file_text().find("\"name\": \"Studio\""), std::string::npos) << data.file_text();
  // The password is saved exactly as typed, blanks included.
  EXPECT_EQ(get_saved_password(*d.app().library_view.secrets->lock(), lib.computers[1].id), "  pw ");
  EXPECT_TRUE(d.shows("Studio"));
}

TEST(LibraryWindowGui, EditKeepsThePlaceAndEscapeDiscards) {
  store::Computer a = computer("Alpha", "10.0.0.1");
  store::Computer b = computer("Beta", "10.0.0.2");
  DataFolder data({a, b});
  AppDriver d(data.options());
  ASSERT_TRUE(d.app().library_view.secrets->lock()->set_secret("password:" + a.id, "old"));
  d.frame(2);
  open_card_menu(d, a.id);
  click(d, "Edit");
  ASSERT_TRUE(d.app().library_view.editor);
  EXPECT_TRUE(d.shows("Edit Computer"));
  // The editor opens with the saved password already filled in.
  EXPECT_EQ(d.app().library_view.editor->password, "old");
  EXPECT_TRUE(d.shows("CONNECTION"));  // an existing computer opens with every group
  type_into(d, "Name", "Alpha Renamed");
  click(d, "Screen Sharing (VNC)");
  // Clearing the password field and saving removes the saved secret, as the check below shows.
  type_into(d, "Password", "");
  click(d, "Save");
  const store::Library lib = data.reopened();
  ASSERT_EQ(lib.computers.size(), 2u);
  // Editing keeps the computer at index 0 with its id, so an edit never moves a card.
  EXPECT_EQ(lib.computers[0].id, a.id);
  EXPECT_EQ(lib.computers[0].name, "Alpha Renamed");
  EXPECT_EQ(lib.computers[0].connection_mode, store::ConnectionMode::ScreenSharing);
  EXPECT_FALSE(get_saved_password(*d.app().library_view.secrets->lock(), a.id));  // emptied: removed

  open_card_menu(d, b.id);
  click(d, "Edit");
  type_into(d, "Name", "Gamma");
  // Escape closes the editor without saving, so Beta's name on disk is unchanged.
  d.key(SDL_SCANCODE_ESCAPE);
  d.frame(2);
  EXPECT_FALSE(d.app().library_view.editor);
  EXPECT_EQ(data.reopened().computers[1].name, "Beta");
}

// The editor as a fast typist or a password manager fills it: the name, Tab,
// the address and Escape reach one frame; each acts, in order.
TEST(LibraryWindowGui, EditorTakesTypingTabAndEscapeWithinOneFrame) {
  DataFolder data({});
  AppDriver d(data.options());
  d.frame(2);
  click(d, "Add Computer");
  ASSERT_TRUE(d.app().library_view.editor);
  ASSERT_TRUE(d.click("Name")) << "no name field";
  d.frame(2);
  // The bursts put text, Tab and more text into the same frame's events. The name and host ending
  // up in their own fields shows they were handled in order.
  d.type_burst("Lab");
  d.key_burst(SDL_SCANCODE_TAB);
  d.type_burst("10.0.0.7");
  d.frame(8);
  ASSERT_TRUE(d.app().library_view.editor);
  EXPECT_EQ(d.app().library_view.editor->computer.name, "Lab");
  EXPECT_EQ(d.app().library_view.editor->computer.host, "10.0.0.7");
  d.key_burst(SDL_SCANCODE_BACKSPACE, 2);
  d.frame(8);
  ASSERT_TRUE(d.app().library_view.editor);
  EXPECT_EQ(d.app().library_view.editor->computer.host, "10.0.0");
  // Escape in a burst closes the editor unsaved, so the library stays empty on disk.
  d.key_burst(SDL_SCANCODE_ESCAPE);
  d.frame(8);
  EXPECT_FALSE(d.app().library_view.editor);
  EXPECT_TRUE(data.reopened().computers.empty());
}

// What a tool types through the X server at full speed (no delay between
// keys, repeated keys back to back) is what the fields hold: SDL's X11 back
// end alone took the second Backspace for a repeat of the first, and left
// "10.0.0.942".
TEST(LibraryWindowGui, EditorHoldsWhatIsTypedAtFullSpeed) {
  DataFolder data({});
  AppDriver d(data.options());
  // NOLINTNEXTLINE(cert-env33-c): fixed commands of the test
  ASSERT_EQ(std::system("setxkbmap -rules evdev -model pc105 -layout us -variant '' -option ''"), 0);
  d.frame(2);
  click(d, "Add Computer");
  ASSERT_TRUE(d.app().library_view.editor);
  ASSERT_TRUE(d.click("Name")) << "no name field";
  d.frame(2);
  // Each round pumps SDL events for up to 10 ms and then draws a frame, until `done` holds or 60
  // seconds pass. It returns false on timeout.
  const auto run_frames = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      d.shell().pump_events(10);
      d.frame();
      if (done()) return true;
    }
    return false;
  };
  // The window takes the keyboard (no window manager here).
  ASSERT_TRUE(run_frames([&] {
    if (SDL_GetKeyboardFocus() == d.shell().window()) return true;
    SDL_SetWindowInputFocus(d.shell().window());
    return false;
  }));
  // Bursts: a doubled letter and capitals, Tab, two Backspaces.
  ASSERT_EQ(std::system("xdotool type --delay 0 'Office PC' && xdotool key --delay 0 Tab && "  // NOLINT
                        "xdotool type --delay 0 10.0.0.99 && xdotool key --delay 0 BackSpace BackSpace && "
                        "xdotool type --delay 0 42"),
            0);
  const auto& editor = d.app().library_view.editor;
  run_frames([&] { return editor && editor->computer.host.size() >= 9; });
  // Eight more frames after the wait, so keys still queued are handled before the checks.
  d.frame(8);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->computer.name, "Office PC");
  EXPECT_EQ(editor->computer.host, "10.0.0.42");
}

TEST(LibraryWindowGui, EditorOnAComputerFoundOnTheNetwork) {
  DataFolder data({computer("Existing", "10.0.0.9")});
  AppDriver d(data.options());
  store::Computer found = computer("Studio", "");
  found.bonjour_name = "Studio._rfb";
  found.local_address = "192.168.1.9";
  // The editor is set directly on the view rather than opened from a menu.
  d.app().library_view.editor = new_computer_editor(found, "", true);
  d.frame(2);
  EXPECT_TRUE(d.shows("Found on this network as"));
  EXPECT_TRUE(d.shows("Studio._rfb"));
  EXPECT_FALSE(d.seen().find("Address (e.g. 192.168.1.20 or mac.local)"));
  EXPECT_FALSE(d.seen().shows_part("On a Mac without Vantrel"));
  ASSERT_TRUE(d.find("Save"));
  // A computer found on the network is saved by its advertised name, so the address field is
  // hidden and Save needs no host.
  EXPECT_TRUE(d.find("Save")->enabled);  // no host needed
  click(d, "New Computer");  // the window's first click only focuses it
  // Switching to an address copies local_address into host and clears bonjour_name. The address
  // field and its hint appear again.
  click(d, "Use an IP Address or Hostname");
  const ComputerEditor& e = *d.app().library_view.editor;
  EXPECT_FALSE(e.computer.bonjour_name);
  EXPECT_EQ(e.computer.host, "192.168.1.9");
  EXPECT_TRUE(d.seen().find("Address (e.g. 192.168.1.20 or mac.local)"));
  EXPECT_TRUE(d.seen().shows_part("On a Mac without Vantrel"));
}

TEST(LibraryWindowGui, DuplicateAppendsACopyToTheFile) {
  store::Computer a = computer("Mac Studio", "10.0.0.1");
  // A last-connected time is set, so the copy can be checked to have none.
  a.last_connected = 1700000000;
  DataFolder data({a});
  AppDriver d(data.options());
  d.frame(2);
  open_card_menu(d, a.id);
  click(d, "Duplicate");
  const store::Library lib = data.reopened();
  ASSERT_EQ(lib.computers.size(), 2u);
  // The copy goes at the end of the file, with " (copy)" added to the name and a new id.
  EXPECT_EQ(lib.computers[1].name, "Mac Studio (copy)");
  EXPECT_NE(lib.computers[1].id, a.id);
  EXPECT_FALSE(lib.computers[1].last_connected);
  EXPECT_TRUE(d.shows("Mac Studio (copy)"));
}

TEST(LibraryWindowGui, DeleteAsksFirstAndReportsAFailedSave) {
  store::Computer a = computer("Alpha", "10.0.0.1");
  store::Computer b = computer("Beta", "10.0.0.2");
  store::Computer c = computer("Gamma", "10.0.0.3");
  DataFolder data({a, b, c});
  AppDriver d(data.options());
  LibraryView& view = d.app().library_view;
  for (const auto& x : {a, b, c}) ASSERT_TRUE(view.secrets->lock()->set_secret("password:" + x.id, "pw"));
  d.frame(2);

  open_card_menu(d, a.id);
  click(d, "Delete");
  EXPECT_TRUE(d.shows("Delete this computer?"));
  EXPECT_TRUE(d.shows("Its saved password will also be removed."));
  // the backdrop keeps clicks from the cards; Escape leaves the sheet open
  d.click(card_centre(d, b.id));
  d.key(SDL_SCANCODE_ESCAPE);
  d.frame(2);
  EXPECT_TRUE(d.shows("Delete this computer?"));
  EXPECT_FALSE(d.app().sessions && (d.app().sessions->vnc() || d.app().sessions->host()));
  click(d, "Cancel");
  EXPECT_FALSE(view.pending_delete);
  // Cancel leaves all three computers in the file.
  EXPECT_EQ(data.reopened().computers.size(), 3u);

  open_card_menu(d, a.id);
  click(d, "Delete");
  // The first "Delete" is the menu item. The second is the sheet's button that confirms.
  click(d, "Delete");
  EXPECT_FALSE(d.shows("Delete this computer?"));
  EXPECT_FALSE(d.shows("Alpha"));
  EXPECT_EQ(data.reopened().computers.size(), 2u);
  // A delete that is saved also removes the computer's password and sets no error.
  EXPECT_FALSE(get_saved_password(*view.secrets->lock(), a.id));
  EXPECT_FALSE(view.last_error);

  // a library file that refuses the write: the card stays, its password too,
  // and the error line says why
  data.refuse_writes();
  open_card_menu(d, b.id);
  click(d, "Delete");
  click(d, "Delete");
  ASSERT_TRUE(view.last_error);
  EXPECT_TRUE(d.shows(*view.last_error));
  EXPECT_TRUE(d.shows("Beta"));
  ASSERT_EQ(view.library.computers.size(), 2u);
  EXPECT_EQ(view.library.computers[0].id, b.id);
  EXPECT_EQ(get_saved_password(*view.secrets->lock(), b.id), "pw");
}

TEST(LibraryWindowGui, PairedDevicesFromTheIdentityStoreAreListedAndForgotten) {
  store::Key32 key{};
  // Key bytes run 0xA0, 0xA1 and on up. The sheet is expected to show its first eight in
  // upper-case hex, two bytes per group: "A0A1 A2A3 A4A5 A6A7".
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  store::Computer mac = computer("Mac", "10.0.0.5");
  // The computer's host_key is the same key in lower-case hex, which ties this card to the trusted
  // peer.
  mac.host_key = store::hex_lower(key);
  DataFolder data({mac});
  AppDriver d(data.options());
  ASSERT_NE(d.app().desktop_store, nullptr);
  // Trust is stored before the first frame, so the sheet lists the peer when it opens.
  ASSERT_TRUE(store::store_trust_peer(*d.app().desktop_store, key, "Anna's Mac"));
  d.frame(2);
  click(d, "\u2022\u2022\u2022");
  click(d, "Paired Devices\u2026");
  EXPECT_TRUE(d.shows("Paired Devices"));
  EXPECT_TRUE(d.shows("Anna's Mac"));
  EXPECT_TRUE(d.shows("A0A1 A2A3 A4A5 A6A7"));
  EXPECT_TRUE(d.seen().shows_part("This PC's key: "));
  click(d, "Forget");
  // Forget removes the trust from the identity store and clears the matching computer's host_key
  // in memory and in the file.
  EXPECT_FALSE(store::store_is_trusted(*d.app().desktop_store, key));
  EXPECT_FALSE(d.app().library_view.library.computers[0].host_key);
  EXPECT_FALSE(data.reopened().computers[0].host_key);
  EXPECT_FALSE(d.shows("Anna's Mac"));
  EXPECT_TRUE(d.shows("No paired computers yet."));
  click(d, "Done");
  EXPECT_FALSE(d.shows("Paired Devices"));
  // After Done, the sheet variant holds monostate: no sheet is open.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(d.app().library_view.sheet));
}

TEST(LibraryWindowGui, MenuSwitchesReconnectAtLaunch) {
  DataFolder data({computer("Mac", "10.0.0.5")});
  AppDriver d(data.options());
  d.frame(2);
  click(d, "\u2022\u2022\u2022");
  click(d, "Reconnect to the Last Computer at Launch");
  // The first click stores reconnectLast as "1".
  EXPECT_EQ(data.reopened().settings.at("reconnectLast"), "1");
  click(d, "Reconnect to the Last Computer at Launch");
  // The second click removes the setting rather than storing another value.
  EXPECT_FALSE(data.reopened().settings.contains("reconnectLast"));
}

TEST(LibraryWindowGui, DemoSampleCardsInBothLanguages) {
  {
    AppDriver d(Options{.demo = true});
    d.frame(2);
    for (const char* t : {"Mac with Vantrel", "Anywhere", "Last connected 2 h ago", "PC with Vantrel",
                          "Last connected 3 days ago", "10.0.0.31"}) {
      EXPECT_TRUE(d.shows(t)) << t;
    }
  }
  AppDriver d(Options{.demo = true}, {1280, 800, 1.0f}, Language::Italian);
  d.frame(2);
  for (const char* t : {"Mac con Vantrel", "Ovunque", "Ultimo collegamento 2 h fa", "PC con Vantrel",
                        "Ultimo collegamento 3 giorni fa", "Cerca computer", "COMPUTER"}) {
    // Some texts, such as "Cerca computer", may be a field's hint rather than shown text, so
    // either kind of match passes.
    EXPECT_TRUE(d.shows(t) || d.seen().find(t)) << t;
  }
}

bool overlap(const ui::RecordedWidget& a, const ui::RecordedWidget& b) {
  // The widths and heights of the two boxes' intersection. Overlap needs both above 0.5, so shared
  // edges and rounding don't count. For example, a.max.x 100 and b.min.x 99.6 give w 0.4, which is
  // no overlap.
  const float w = std::min(a.max.x, b.max.x) - std::max(a.min.x, b.min.x);
  const float h = std::min(a.max.y, b.max.y) - std::max(a.min.y, b.min.y);
  return w > 0.5f && h > 0.5f;
}

bool inside(const ui::RecordedWidget& inner, const ui::RecordedWidget& outer) {
  // Each edge of inner may lie up to 0.5 beyond outer's.
  return inner.min.x >= outer.min.x - 0.5f && inner.min.y >= outer.min.y - 0.5f && inner.max.x <= outer.max.x + 0.5f &&
         inner.max.y <= outer.max.y + 0.5f;
}

// No two widgets overlap, no two containers (cards, discovered rows)
// overlap, and every text of a card lies inside its card.
void expect_clean_layout(const ui::Recorder& seen, const std::string& where) {
  const auto& all = seen.widgets();
  std::vector<ui::RecordedWidget> plain, containers;
  int cards = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A textless Other widget is a container, and a card of that kind is one too. It is then also
    // checked against the other containers.
    if (all[i].kind == ui::WidgetKind::Other && all[i].text.empty()) containers.push_back(all[i]);
    if (!all[i].id.starts_with("##card-")) {
      // Every widget other than a card goes to plain unless it is a textless Other, so labels,
      // buttons and fields are all checked pairwise.
      if (all[i].kind != ui::WidgetKind::Other || !all[i].text.empty()) plain.push_back(all[i]);
      continue;
    }
    ++cards;
    // the card's texts are recorded right after it
    for (std::size_t j = i + 1; j < all.size() && all[j].kind == ui::WidgetKind::Label && !all[j].id.starts_with("##card-");
         ++j) {
      // A label starting at or below the card's bottom belongs to what follows the card, so the
      // scan stops there.
      if (all[j].min.y >= all[i].max.y) break;
      EXPECT_TRUE(inside(all[j], all[i])) << where << ": " << all[j].text << " outside its card";
    }
  }
  // At least one card must be found, so a page with no cards can't pass.
  EXPECT_GT(cards, 0) << where;
  for (std::size_t i = 0; i < containers.size(); ++i) {
    for (std::size_t j = i + 1; j < containers.size(); ++j) {
      EXPECT_FALSE(overlap(containers[i], containers[j])) << where << ": " << containers[i].id << " and "
                                                          << containers[j].id;
    }
  }
  for (std::size_t i = 0; i < plain.size(); ++i) {
    for (std::size_t j = i + 1; j < plain.size(); ++j) {
      EXPECT_FALSE(overlap(plain[i], plain[j])) << where << ": \"" << plain[i].text << "\" and \"" << plain[j].text
                                                << "\"";
    }
  }
}

TEST(LibraryWindowGui, LayoutHoldsAtThreeSizesInBothLanguages) {
  for (Language lang : {Language::English, Language::Italian}) {
    // A small, a medium and a large window, each at scale 1.0.
    for (auto [w, h] : {std::pair{480.0f, 320.0f}, {1280.0f, 800.0f}, {2560.0f, 1440.0f}}) {
      AppDriver d(Options{.demo = true}, {w, h, 1.0f}, lang);
      d.frame(3);
      // The label for failures reads, for example, "480x320 0", with the language as its enum
      // value.
      expect_clean_layout(d.seen(), fmt::format("{}x{} {}", w, h, static_cast<int>(lang)));
    }
  }
}

// The page's added spaces come on top of the theme's 10-point gap between
// widgets: 8 after the title row and after the Tailscale-off banner, 8 after
// each row of cards, and 12 more before a discovered section.
TEST(LibraryWindowGui, PageSpacesBetweenTitleBannerCardsAndSections) {
  constexpr float kGap = 10.0f;
  std::vector<store::Computer> five;
  for (int i = 0; i < 5; ++i) five.push_back(computer(fmt::format("Computer {}", i), fmt::format("10.0.0.{}", i + 1)));
  five.push_back(computer("Studio", "100.101.12.20"));  // saved with its tailnet address: the banner shows
  DataFolder data(five);
  {
    AppDriver d(data.options(), {1280, 800, 1.0f});
    d.frame(3);
    const auto add = d.seen().find("Add Computer");
    const auto banner = d.seen().find_id("##tailscale-off-banner");
    const auto caption = d.seen().find("COMPUTERS");
    ASSERT_TRUE(add && banner && caption);
    // The expected gap is the theme's 10 plus the page's 8, within one point.
    EXPECT_NEAR(banner->min.y - add->max.y, kGap + 8, 1.0f);
    EXPECT_NEAR(caption->min.y - banner->max.y, kGap + 8, 1.0f);
    std::vector<ui::RecordedWidget> cards;
    for (const auto& w : d.seen().widgets()) {
      if (w.id.starts_with("##card-")) cards.push_back(w);
    }
    ASSERT_EQ(cards.size(), 6u);
    // The second row's first card is the first card whose top lies below the first card's bottom.
    const auto second_row = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c.min.y > cards[0].max.y; });
    ASSERT_NE(second_row, cards.end()) << "one row only";
    // Rows are 18 points apart, the theme's gap plus 8.
    EXPECT_NEAR(second_row->min.y - cards[0].max.y, kGap + 8, 1.0f);
  }
  // The demo library has a discovered "ON YOUR NETWORK" section after its cards.
  AppDriver d(Options{.demo = true}, {1280, 800, 1.0f});
  d.frame(3);
  const auto card = d.seen().find_id(std::string("##card-") + d.app().library_view.library.computers[0].id);
  const auto section = d.seen().find("ON YOUR NETWORK");
  ASSERT_TRUE(card && section);
  // 10 + 8 + 12 = 30 points between the first card's bottom and the section's top. This assumes
  // that card sits in the last row of saved cards.
  EXPECT_NEAR(section->min.y - card->max.y, kGap + 8 + 12, 1.0f);
}

TEST(LibraryWindowGui, LongNamesAreCutInsideTheirCards) {
  // An 80-letter name ending in " end". At 480x320 it must be cut: an ellipsis shows and " end"
  // doesn't.
  store::Computer a = computer(std::string(80, 'W') + " end", "10.0.0.1");
  a.tailscale_address = "100.64.0.1";
  a.last_connected = 1700000000;  // first in the grid
  // A long host with a port and a Tailscale address gives this card long secondary text as well.
  store::Computer b = computer("Mac", "a-very-long-host-name-that-goes-on.example.internal");
  b.port = 5901;
  b.tailscale_address = "100.64.0.2";
  DataFolder data({a, b});
  AppDriver d(data.options(), {480, 320, 1.0f});
  d.frame(3);
  EXPECT_TRUE(d.seen().shows_part("\u2026"));
  EXPECT_FALSE(d.seen().shows_part(" end"));
  const auto& all = d.seen().widgets();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].id.starts_with("##card-")) continue;
    // Each card must be followed by at least one recorded widget.
    ASSERT_LT(i + 1, all.size());
    // The widget recorded right after a card is its name, and it must fit inside the card.
    EXPECT_TRUE(inside(all[i + 1], all[i])) << all[i + 1].text;  // the name
  }
}

}  // namespace
}  // namespace vt::app
