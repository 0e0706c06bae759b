#pragma once
// The panels and overlays both session windows share: the message strip at
// the bottom of the picture, the modal panel over a dimmed window, the
// disconnected panel and the panels' text field. Window thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "input/view_transform.h"
#include "text/text_tables.h"
#include "vt/store/computer.h"
#include "vt/ui/widgets.h"

namespace vt::app {

// The look of the overlays over the picture: a foreground area with the GUI
// id `id` that takes no input and sizes itself to its contents, with the
// window fill, a 1-point stroke of white at alpha 46, `padding` and
// `rounding` (pixels). Whether to draw its contents; `end_overlay` closes it
// either way.
bool begin_overlay(const char* id, ImVec2 padding, float rounding);
void end_overlay();

// A pill with `message` at the bottom centre of `rect`, 24 points above its
// bottom edge, kept inside it; shown only in frames that call it.
void overlay_area(const char* id, std::string_view message, const ViewRect& rect);

// A modal panel with the GUI id `id` over a backdrop that dims the window;
// neither a click on the backdrop nor Escape closes it. `nested` is drawn
// inside it, so it lies above.
void modal_panel(const char* id, const std::function<void()>& body, const std::function<void()>& nested = {});

// The wake button's text, or none when the session has no saved computer
// with a valid MAC address among its wake addresses. `reported_platform` is
// the platform code the remote computer reported, when it did.
std::optional<std::string_view> wake_button_text(Language language, const std::optional<store::Computer>& computer,
                                                 std::optional<uint8_t> reported_platform);

// The disconnected panel's contents: the reason, then Back, the wake button
// when there is one (`wake` its text), and Reconnect; the last button
// clicked in a frame wins.
enum class DisconnectedChoice : uint8_t { Back, WakeAndReconnect, Reconnect };
std::optional<DisconnectedChoice> disconnected_panel_ui(Language language, std::string_view message,
                                                        std::optional<std::string_view> wake);

// A single-line field of a panel, `width` points wide, that takes the
// keyboard focus while `focus` and no other item is being edited.
ui::Response panel_field(std::string_view id, std::string& text, std::string_view hint, float width, bool masked,
                         bool focus);

}  // namespace vt::app
