// The library window's rules without a window: the card grid's arithmetic,
// what a card says, the editor's validation and the deletion's failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "library/computer_card.h"
#include "library/library_window.h"
#include "library/sheets.h"
#include "vt/store/library.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;

// The expected values agree with card widths between 250 and 380, at most 6 columns and a gap of
// 18 between cards. For 518: (518 − 18) / 2 = 250, so two cards first fit there. For 1589: five
// cards with four gaps give (1589 − 72) / 5 = 303.4. For 1590: (1590 − 5 · 18) / 6 = 250, so a
// sixth column opens.
TEST(LibraryCards, GridColumnsAndCardWidths) {
  // One row: the window width given, then the column count and card width expected for it.
  struct Case {
    float width;
    int columns;
    float card;
  };
  // Widths below 250 still get one column at their own width. A single card stops growing at 380,
  // as the 517 row shows.
  for (const Case& c : {Case{200, 1, 200}, Case{249, 1, 249}, Case{517, 1, 380}, Case{518, 2, 250},
                        Case{1589, 5, (1589 - 72) / 5.0f}, Case{1590, 6, 250}, Case{3000, 6, 380}}) {
    const CardGrid g = card_grid(c.width);
    EXPECT_EQ(g.columns, c.columns) << c.width;
    // A float comparison with tolerance, since 303.4 has no exact float value.
    EXPECT_FLOAT_EQ(g.card_width, c.card) << c.width;
  }
}

// Checks three derived values per saved computer: the kind line under the name, the icon, and
// whether the "anywhere" badge shows.
TEST(LibraryCards, KindLineIconAndBadge) {
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
    bool key;
    const char* platform;
    bool bonjour;
    bool tailscale;
    const char* kind;
    ComputerIcon icon;
    bool badge;
  };
  const Case cases[] = {
      {"Office", "10.0.0.9", 5900, true, "windows", false, false, "PC with Vantrel", ComputerIcon::Pc, false},
      {"Studio", "10.0.0.9", 5900, true, nullptr, false, false, "Mac with Vantrel", ComputerIcon::Desktop, false},
      {"MacBook Pro", "10.0.0.31", 5900, false, nullptr, false, false, "10.0.0.31", ComputerIcon::Laptop, false},
      {"NOTEBOOK", "10.0.0.31", 5901, false, nullptr, false, false, "10.0.0.31:5901", ComputerIcon::Laptop, false},
      {"Blank", " 10.0.0.31 ", 5900, false, nullptr, false, false, " 10.0.0.31 ", ComputerIcon::Desktop, false},
      {"Found", "  ", 5900, false, nullptr, true, false, "Local Network", ComputerIcon::Desktop, false},
      {"Found", "", 5900, false, nullptr, true, true, "Local Network", ComputerIcon::Desktop, true},
      {"Far", "100.101.12.20", 5900, false, nullptr, false, false, "100.101.12.20", ComputerIcon::Desktop, true},
      {"Far", "100.101.12.20", 5900, false, nullptr, true, false, "100.101.12.20", ComputerIcon::Desktop, false},
  };
  for (const Case& c : cases) {
    store::Computer computer = store::new_computer(c.name, c.host);
    computer.port = c.port;
    // The key only has to be present. The kind line does not show its characters.
    if (c.key) computer.host_key = std::string(64, 'a');
    if (c.platform) computer.host_platform = c.platform;
    if (c.bonjour) computer.bonjour_name = "found";
    if (c.tailscale) computer.tailscale_address = "100.64.0.2";
    EXPECT_EQ(card_kind_text(computer, Language::English), c.kind) << c.name;
    EXPECT_EQ(card_icon(computer), c.icon) << c.name;
    EXPECT_EQ(card_shows_anywhere(computer), c.badge) << c.name << " " << c.host;
  }
  // An empty host with no Bonjour name still gets the local-network text, here in Italian.
  store::Computer local = store::new_computer("x", "");
  EXPECT_EQ(card_kind_text(local, Language::Italian), "Rete locale");
  // The stroke width grows with icon height: 28 gives 1.2, 56 gives 2.0 and 76 gives 2.5.
  for (auto [h, stroke] : {std::pair{28.0f, 1.2f}, {56.0f, 2.0f}, {76.0f, 2.5f}}) {
    EXPECT_FLOAT_EQ(computer_icon_stroke(h), stroke) << h;
  }
}

// A port may be wrapped in Unicode spaces such as U+00A0 and U+2003, carry one "+" and leading
// zeros, and must lie within 1 to 65535. Refused are zero, signs with no digits, inner spaces,
// trailing letters, "++" and hex.
TEST(ComputerEditor, PortTexts) {
  for (const char* ok : {"5900", " +5900 ", "005900", "1", "65535", "\u00a05900\u2003"}) {
    EXPECT_TRUE(parse_port_text(ok)) << ok;
  }
  EXPECT_EQ(parse_port_text(" +5900 "), 5900);
  EXPECT_EQ(parse_port_text("005900"), 5900);
  for (const char* bad : {"0", "-1", "+", "-", "", "  ", "59 00", "65536", "99999", "5900a", "++1", "0x10"}) {
    EXPECT_FALSE(parse_port_text(bad)) << bad;
  }
}

// Checks how a form is filled from a computer and how a computer is built back from the form.
TEST(ComputerEditor, NewEditorAndBuiltComputer) {
  store::Computer c = store::new_computer("", "");
  // A new computer's form gets the port texts 5900 and 5960 and opens with the advanced section
  // hidden.
  ComputerEditor fresh = new_computer_editor(c, "", true);
  EXPECT_EQ(fresh.port_text, "5900");
  EXPECT_EQ(fresh.stream_port_text, "5960");
  EXPECT_FALSE(fresh.show_advanced);
  // Building fails when both name and host are empty.
  EXPECT_FALSE(build_editor_computer(fresh));  // no name, no host

  c.name = "  Studio \t";
  c.host = " 10.0.0.5 ";
  c.username = " anna ";
  c.tailscale_address = "100.64.0.9";
  c.last_connected = 77;
  // For this computer, which has a Tailscale address, the form opens with the advanced section
  // shown.
  ComputerEditor e = new_computer_editor(c, "  pw  ", false);
  EXPECT_TRUE(e.show_advanced);
  EXPECT_EQ(e.tailscale_address_text, "100.64.0.9");
  // " +005901 " parses to 5901, as in PortTexts.
  e.port_text = " +005901 ";
  // Text that is only spaces leaves the built computer with no Tailscale address.
  e.tailscale_address_text = "   ";
  auto built = build_editor_computer(e);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->name, "Studio");
  EXPECT_EQ(built->host, "10.0.0.5");
  EXPECT_EQ(built->username, "anna");
  EXPECT_EQ(built->port, 5901);
  EXPECT_FALSE(built->tailscale_address);
  // Fields the form does not show, such as the id and last_connected, carry over from the edited
  // computer.
  EXPECT_EQ(built->id, c.id);
  EXPECT_EQ(built->last_connected, 77);
  EXPECT_EQ(e.computer.name, "  Studio \t");  // the form keeps what was typed

  // Each copy of the valid form changes a single field, so that field alone decides the failure.
  ComputerEditor blank = e;
  blank.computer.name = "   ";
  EXPECT_FALSE(build_editor_computer(blank));
  ComputerEditor bad_stream = e;
  // The stream port is checked like the main port: "0" fails the build.
  bad_stream.stream_port_text = "0";
  EXPECT_FALSE(build_editor_computer(bad_stream));
  // found on the network: no host needed, the hidden port must still be valid
  ComputerEditor found = e;
  found.computer.host = "";
  found.computer.bonjour_name = "Studio";
  EXPECT_TRUE(build_editor_computer(found));
  // An unparsable port still fails the build, though a found computer needs no host.
  found.port_text = "x";
  EXPECT_FALSE(build_editor_computer(found));
}

// Only the first eight bytes appear, as uppercase hex in groups of two bytes. The ninth byte,
// 0xff, is left out.
TEST(PairedSheet, Fingerprint) {
  const std::array<uint8_t, 32> key{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(pairing_fingerprint(key), "0123 4567 89AB CDEF");
}

// A library whose file cannot be written: a folder stands where the file goes.
struct FailingLibrary {
  // Each fixture gets its own temporary folder, and the library file goes inside it.
  vt::testing::TempDir dir{"vt-library"};
  LibraryView view;
  // Saves three computers while the file can still be written, and gives each a password under the
  // key "password:" plus its id.
  FailingLibrary() {
    for (const char* name : {"One", "Two", "Three"}) view.library.computers.push_back(store::new_computer(name, "h"));
    view.library.file_path = dir.path() / "computers.json";
    EXPECT_TRUE(store::save_library(view.library));
    for (const auto& c : view.library.computers) EXPECT_TRUE(view.secrets->lock()->set_secret("password:" + c.id, "pw"));
  }
  // A folder under the library file's name makes every later save of the library fail.
  void break_file() {
    fs::remove(dir.path() / "computers.json");
    fs::create_directory(dir.path() / "computers.json");
  }
  // What the system says when a save meets the folder: Windows refuses to
  // replace a folder with a file as access denied.
  static std::string why() {
#ifdef _WIN32
    // On Windows, saving over the folder fails as access denied.
    return std::make_error_code(std::errc::permission_denied).message();
#else
    // Elsewhere it fails as "is a directory".
    return std::make_error_code(std::errc::is_a_directory).message();
#endif
  }
};

// Only one sheet is open at a time: the variant in view.sheet and the optional Tailscale form
// exclude each other.
TEST(LibrarySheets, OpeningOneSheetReplacesTheOther) {
  LibraryView view;
  open_paired_devices_sheet(view);
  ASSERT_TRUE(std::holds_alternative<PairedDevicesSheet>(view.sheet));
  view.tailscale_sheet = TailscaleForm{"id", "secret", "", TailscaleForm::Kind::OauthClient};
  // Opening the Tailscale sheet clears the old form's values and closes the Paired Devices sheet.
  open_tailscale_sheet(view);  // an empty form, and no Paired Devices under it
  EXPECT_TRUE(std::holds_alternative<std::monostate>(view.sheet));
  ASSERT_TRUE(view.tailscale_sheet);
  EXPECT_TRUE(view.tailscale_sheet->client_id.empty() && view.tailscale_sheet->client_secret.empty());
  // Opening Paired Devices drops the Tailscale form.
  open_paired_devices_sheet(view);
  EXPECT_FALSE(view.tailscale_sheet);
  EXPECT_TRUE(std::holds_alternative<PairedDevicesSheet>(view.sheet));
}

TEST(DeleteComputer, RemovesTheComputerAndItsPassword) {
  FailingLibrary f;
  // The middle of three computers is deleted, so the order of the other two can be checked.
  const std::string id = f.view.library.computers[1].id;
  delete_saved_computer(f.view, id);
  ASSERT_EQ(f.view.library.computers.size(), 2u);
  // "Three" moves up into index 1, so the order of the rest is kept.
  EXPECT_EQ(f.view.library.computers[1].name, "Three");
  EXPECT_FALSE(get_saved_password(*f.view.secrets->lock(), id));
  EXPECT_FALSE(f.view.last_error);
  // Opening the file again proves the deletion was written to disk, not only made in memory.
  auto reopened = store::open_library(f.dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->computers.size(), 2u);
  // an id that matches nothing still removes its password
  ASSERT_TRUE(f.view.secrets->lock()->set_secret("password:gone", "pw"));
  // Deleting an unknown id still removes the password under that id and leaves the list as it was.
  delete_saved_computer(f.view, "gone");
  EXPECT_FALSE(get_saved_password(*f.view.secrets->lock(), "gone"));
  EXPECT_EQ(f.view.library.computers.size(), 2u);
}

TEST(DeleteComputer, AFailedSaveKeepsTheComputerAndSaysWhy) {
  FailingLibrary f;
  f.break_file();
  const std::string id = f.view.library.computers[1].id;
  delete_saved_computer(f.view, id);
  ASSERT_TRUE(f.view.last_error);
  // After a failed delete, last_error holds the system's message alone, without the file path that
  // show_failed_saves adds.
  EXPECT_EQ(*f.view.last_error, FailingLibrary::why());
  ASSERT_EQ(f.view.library.computers.size(), 3u);
  // The failed save puts the computer back at its old index.
  EXPECT_EQ(f.view.library.computers[1].id, id);  // back in its place
  // The password survives, since the computer it belongs to was kept.
  EXPECT_EQ(get_saved_password(*f.view.secrets->lock(), id), "pw");
}

// Saves that failed where nothing showed them (a setting toggled, a session's
// change, a Tailscale link) reach the error line with the file's path.
TEST(LibraryWindow, EveryFailedSaveIsShownWithItsPath) {
  FailingLibrary f;
  f.break_file();
  (void)f.view.library.set_setting(store::kSettingReconnectLast, "1");
  // The failed save from set_setting was recorded but not shown; this call turns it into "path:
  // message".
  show_failed_saves(f.view);
  ASSERT_TRUE(f.view.last_error);
  EXPECT_EQ(*f.view.last_error, (f.dir.path() / "computers.json").string() + ": " + FailingLibrary::why());
  f.view.last_error.reset();
  // Once shown, a failure is not shown again by a later call.
  show_failed_saves(f.view);  // shown once per failure
  EXPECT_FALSE(f.view.last_error);

  // The secrets of a data folder whose file could not be opened.
  const fs::path secrets_file = f.dir.path() / "secrets.dev";
  // A secret store whose file could not be opened, with permission_denied as the reason.
  f.view.secrets = std::make_shared<base::Locked<store::SecretStore>>(store::unopened_secret_store(
      f.dir.path(), std::make_unique<store::DevProtector>(), std::make_error_code(std::errc::permission_denied)));
  (void)f.view.secrets->lock()->set_secret("tailscale", "{}");
  // The write to that store is reported with the secrets file's path and the open error's message.
  show_failed_saves(f.view);
  ASSERT_TRUE(f.view.last_error);
  EXPECT_EQ(*f.view.last_error, secrets_file.string() + ": " +
                                    std::make_error_code(std::errc::permission_denied).message());
}

// A password removal that fails does not undo the deletion, unlike a failed save of the library.
TEST(DeleteComputer, AFailedPasswordRemovalIsReported) {
  vt::testing::TempDir dir("vt-secrets");
  auto secrets = store::open_secret_store(dir.path(), std::make_unique<store::DevProtector>());
  ASSERT_TRUE(secrets);
  LibraryView view;
  view.secrets = std::make_shared<base::Locked<store::SecretStore>>(std::move(*secrets));
  view.library.computers.push_back(store::new_computer("One", "h"));
  const std::string id = view.library.computers[0].id;
  ASSERT_TRUE(view.secrets->lock()->set_secret("password:" + id, "pw"));
  // The store's own file path is replaced with a folder, so removing the password fails.
  const fs::path file = *view.secrets->lock()->file_path();
  fs::remove(file);
  fs::create_directory(file);
  delete_saved_computer(view, id);
  EXPECT_TRUE(view.library.computers.empty());
  ASSERT_TRUE(view.last_error);
  // Only a non-empty message is required, since its wording differs between systems.
  EXPECT_FALSE(view.last_error->empty());
}

TEST(EditorSave, FailuresBecomeTheLastError) {
  FailingLibrary f;
  f.break_file();
  store::Computer c = store::new_computer("New", "10.0.0.1");
  // A new id is appended, and a failed save leaves it in memory with last_error set.
  apply_library_change(f.view, c);
  ASSERT_TRUE(f.view.last_error);
  EXPECT_EQ(f.view.library.computers.back().id, c.id);  // kept in memory
  // an existing id is replaced in place
  store::Computer first = f.view.library.computers[0];
  first.name = "Renamed";
  // An id already in the list is replaced at its index, so the count stays at 4: three saved
  // computers plus the new one.
  apply_library_change(f.view, first);
  EXPECT_EQ(f.view.library.computers[0].name, "Renamed");
  EXPECT_EQ(f.view.library.computers.size(), 4u);
  // an empty password removes the saved one
  set_saved_password(f.view, first.id, "");
  EXPECT_FALSE(get_saved_password(*f.view.secrets->lock(), first.id));
  // A password is stored untrimmed, spaces included.
  set_saved_password(f.view, first.id, " x ");
  EXPECT_EQ(get_saved_password(*f.view.secrets->lock(), first.id), " x ");
}

}  // namespace
}  // namespace vt::app
