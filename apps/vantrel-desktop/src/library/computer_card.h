#pragma once
// The cards of the saved computers, the card grid's arithmetic and the
// computer icon that the cards, the welcome frame and the discovered rows draw.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <imgui.h>

#include "library/library_view.h"
#include "text/text_tables.h"
#include "vt/store/computer.h"
#include "vt/ui/palette.h"

namespace vt::app {

enum class ComputerIcon : uint8_t { Desktop = 0, Laptop = 1, Pc = 2 };

// Draws the icon fitted into [min, max]; takes no space and reacts to nothing.
void paint_computer_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, ComputerIcon icon, ui::Rgba color);
// The stroke width of the icon for a rectangle `height` points high.
float computer_icon_stroke(float height);

// The icon a card shows: `Pc` for a Windows host, `Laptop` when the name holds
// "book" in any case, else `Desktop`.
ComputerIcon card_icon(const store::Computer& c);
// The line under the card's name: what kind of computer it is, or where.
std::string card_kind_text(const store::Computer& c, Language language);
// Whether the card shows the "Anywhere" badge.
bool card_shows_anywhere(const store::Computer& c);

// The card grid for an available width (points): how many columns and how
// wide each card is.
struct CardGrid {
  int columns = 1;
  float card_width = 0;
};
CardGrid card_grid(float available_width);

inline constexpr float kCardHeight = 206.0f;
inline constexpr float kCardGap = 18.0f;

// One row of cards, `card_width` points wide each. A click fills
// `connect_choice`; the context menu may edit, duplicate or delete.
void computer_card_ui(float card_width, std::span<const store::Computer> row, Language language, int64_t now,
                      std::optional<store::Computer>& connect_choice, LibraryView& view);
// The card's context menu.
void computer_card_menu_ui(Language language, std::optional<store::Computer>& connect_choice,
                           const store::Computer& computer, LibraryView& view);

}  // namespace vt::app
