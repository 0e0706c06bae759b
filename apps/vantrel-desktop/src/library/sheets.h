#pragma once
// The sheets over the library window: the computer editor, the delete
// confirmation and Paired Devices, with the operations behind them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "library/library_view.h"
#include "text/text_tables.h"
#include "vt/store/computer.h"
#include "vt/store/desktop_store.h"
#include "vt/store/secret_store.h"

namespace vt::app {

// The editor on a copy of `computer`: the port texts in decimal, the
// Tailscale address text, the password as given; an existing computer opens
// with the advanced groups shown.
ComputerEditor new_computer_editor(const store::Computer& computer, std::string password, bool is_new);

// The saved password of a computer ("password:" + id), if any.
std::optional<std::string> get_saved_password(const store::SecretStore& secrets, std::string_view id);
// Stores the password of a computer; an empty one removes it. A failure
// becomes the view's last error.
void set_saved_password(LibraryView& view, std::string_view id, std::string_view password);
// Replaces the computer with the same id or appends it, and writes the
// library; a failure becomes the view's last error (the change stays in memory).
void apply_library_change(LibraryView& view, store::Computer computer);
// Removes the computer and its saved password. When the library file cannot
// be written the computer is put back where it was and its password kept, so
// the window does not show a deletion that the next start would undo; every
// failure becomes the view's last error.
void delete_saved_computer(LibraryView& view, std::string_view id);

// A port typed into the editor: trimmed, an optional "+" and decimal digits,
// 1 to 65535 (leading zeros allowed).
std::optional<uint16_t> parse_port_text(std::string_view text);
// The computer the editor's form describes, or none while it is not valid:
// name, host and user name trimmed, both ports parsed, the Tailscale address
// trimmed (none when blank), and the computer complete.
std::optional<store::Computer> build_editor_computer(const ComputerEditor& editor);

// Draws the editor's sheet content (title, form, footer) and decides this
// frame's outcome; Escape closes.
void computer_editor_sheet_ui(ComputerEditor& editor, Language language, EditorOutcome& outcome);

// The Paired Devices sheet's answer in one frame.
struct PairedSheetResult {
  struct Open {};
  struct Closed {};
  struct Forget {
    store::Key32 key;
  };
  std::variant<Open, Closed, Forget> value;
};
// Shows the "paired" sheet with the trusted peers of the store (none without
// one) and this PC's key; `error` is shown in the sheet when set.
PairedSheetResult show_paired_sheet(Language language, store::DesktopStore* desktop_store,
                                    const std::optional<std::string>& error);
// "0123 4567 89AB CDEF": the first 8 bytes in upper-case hexadecimal.
std::string pairing_fingerprint(std::span<const uint8_t> key);

// The sheet open over the library window, if any, and what its answer does.
void library_sheets(LibraryView& view, Language language, const std::shared_ptr<store::DesktopStore>& desktop_store);

}  // namespace vt::app
