/*
 * Holds the geometry and pointer rules shared by the session views. view_areas splits the viewport
 * into a toolbar strip and a picture area. toolbar_visible_after and banner_shown decide from one
 * frame to the next what stays on screen. handle_pointer_inputs turns the shell's pointer events
 * into zoom, pan and remote input, skipping events over the app's own windows, which
 * own_widget_rects and the toolbar give. stack_areas reorders ImGui's window list afterwards, so
 * the session's areas keep their stacking order whatever order they were drawn in.
 */
#include "views/view_core.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "vt/ui/theme.h"

namespace vt::app {
namespace {

// These two thresholds keep the toolbar from flickering. In full screen it appears at 2 points or
// less below the top, hides beyond 68 points, and in between keeps its last state; at 30 points, a
// hidden toolbar stays hidden.
constexpr float kToolbarShowY = 2.0f;
constexpr float kToolbarHideY = 68.0f;
constexpr auto kBannerTime = std::chrono::seconds(6);
// Zoom factor per wheel line with Ctrl held (50 points a line, 200 points for e).
constexpr float kZoomPerLine = 0.25f;
// A session window's own areas, each named once in its stacking order.
constexpr size_t kMostStackedAreas = 8;

PointerButton button_of(int index) {
  switch (index) {
    case 0: return PointerButton::Primary;
    case 1: return PointerButton::Secondary;
    case 2: return PointerButton::Middle;
    case 3: return PointerButton::Extra1;
    // Index 4, and any other index outside 0 to 3, including a negative one, maps to Extra2.
    default: return PointerButton::Extra2;
  }
}

// The window shell marks an unknown pointer position with -FLT_MAX.
bool known(ImVec2 p) { return p.x > -FLT_MAX / 2 && p.y > -FLT_MAX / 2; }

}  // namespace

bool contains(const ViewRect& r, ImVec2 p) {
  return p.x >= r.min_x && p.x <= r.max_x && p.y >= r.min_y && p.y <= r.max_y;
}

ViewAreas view_areas(const ViewRect& r, bool full_screen) {
  // Outside full screen the picture area starts under the toolbar. In full screen it is the whole
  // rect, so the toolbar lies over the picture.
  const ViewRect bar{r.min_x, r.min_y, r.max_x, r.min_y + kToolbarHeight * ui::theme_scale()};
  return {r, bar, full_screen ? r : ViewRect{r.min_x, bar.max_y, r.max_x, r.max_y}};
}

ViewAreas view_areas(bool full_screen) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  return view_areas(ViewRect{vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y}, full_screen);
}

bool toolbar_visible_after(bool visible, bool full_screen, std::optional<float> hover_points_below_top) {
  if (!full_screen) return true;
  if (!hover_points_below_top) return visible;
  if (*hover_points_below_top <= kToolbarShowY) return true;
  if (*hover_points_below_top > kToolbarHideY) return false;
  return visible;
}

bool banner_shown(std::optional<Banner>& banner, Clock::time_point now, bool hold) {
  if (!banner) return false;
  // A banner dated after now also counts as fresh. One set at t shows until t+6s, and at t+7s
  // without hold it is reset here, so it never comes back.
  const bool fresh = banner->since > now || now - banner->since < kBannerTime;
  if (fresh || hold) return true;
  banner.reset();
  return false;
}

bool over_own_widget(const PointerFrame& f, ImVec2 p) {
  if (f.toolbar_visible && contains(f.toolbar, p)) return true;
  return std::ranges::any_of(f.widgets, [&](const ViewRect& r) { return contains(r, p); });
}

void handle_pointer_inputs(ViewTransform& view, PointerState& pointer, std::span<const PointerInput> inputs,
                           const PointerFrame& f, RemoteInput& out) {
  // Geometry is recomputed for each input, because a Move or a zooming Wheel earlier in the same
  // batch may already have changed the view.
  const auto geometry = [&] { return fit_view_rect(view, f.area, f.remote_width, f.remote_height); };
  for (const PointerInput& in : inputs) {
    if (!known(in.pos)) continue;
    switch (in.kind) {
      case PointerInput::Kind::Move: {
        if (over_own_widget(f, in.pos)) break;
        if (view.zoom > kMinZoom) zoom_view_at(view, f.area, f.remote_width, f.remote_height, in.pos.x, in.pos.y);
        const ViewGeometry g = geometry();
        // Outside the visible picture, moves are sent only while a button is held, so a drag keeps
        // reaching the remote side. Repeated positions are not sent.
        if (!contains(g.visible_rect, in.pos) && pointer.buttons == 0) break;
        const RemotePoint r = map_to_remote(g, in.pos.x, in.pos.y);
        if (pointer.last_position == r) break;
        pointer.last_position = r;
        out.pointer(r, pointer.buttons);
        break;
      }
      case PointerInput::Kind::Button: {
        // Presses over the app's own widgets are ignored, but releases always pass, so the remote
        // side is never left with a button held.
        if (in.pressed && over_own_widget(f, in.pos)) break;
        if (apply_pointer_button(pointer, geometry(), in.pos.x, in.pos.y, button_of(in.button), in.pressed)) {
          out.pointer(*pointer.last_position, pointer.buttons);
        }
        break;
      }
      case PointerInput::Kind::Wheel: {
        if (over_own_widget(f, in.pos)) break;
        if (in.zoom_modifier) {
          // The factor is exponential, so opposite lines cancel out: one line up gives about
          // 1.284, and one line down gives about 0.779.
          const float factor = std::exp(in.dy * kZoomPerLine);
          set_view_zoom(view, f.area, f.remote_width, f.remote_height, in.pos.x, in.pos.y, factor);
          break;
        }
        const ViewGeometry g = geometry();
        if (!contains(g.visible_rect, in.pos)) break;
        const RemotePoint at = map_to_remote(g, in.pos.x, in.pos.y);
        if (const auto steps = wheel_steps(pointer, in.dx, in.dy)) out.wheel(*steps, at, pointer.buttons);
        break;
      }
    }
  }
}

void focus_step(SessionViewState& s, bool focused, RemoteInput& out) {
  // Held input is released only when focus is lost, not on every unfocused frame, because
  // had_focus is updated right after.
  if (!focused && s.had_focus) release_held_input(s.keys, s.pointer, s.swap_control_command, out);
  s.had_focus = focused;
}

void stack_areas(std::initializer_list<const char*> bottom_to_top) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr) return;
  std::array<ImGuiWindow*, kMostStackedAreas> areas{};
  std::array<int, kMostStackedAreas> places{};
  size_t n = 0;
  for (const char* id : bottom_to_top) {
    ImGuiWindow* w = id != nullptr ? ImGui::FindWindowByName(id) : nullptr;
    // Null ids, windows not found, inactive windows and repeated windows are skipped, and at most
    // kMostStackedAreas windows are kept.
    if (w == nullptr || !w->Active || std::find(areas.begin(), areas.begin() + n, w) != areas.begin() + n) continue;
    if (n == areas.size()) break;
    areas[n] = w;
    places[n] = ImGui::FindWindowDisplayIndex(w);
    ++n;
  }
  // The areas' own display slots are sorted and handed out in the given order, so other windows
  // keep their slots. Areas at slots 5, 2 and 9, given as A, B, C, end at 2, 5 and 9.
  std::sort(places.begin(), places.begin() + n);
  for (size_t i = 0; i < n; ++i) g->Windows[places[i]] = areas[i];
}

std::vector<ViewRect> own_widget_rects() {
  std::vector<ViewRect> out;
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr) return out;
  const ImGuiWindow* current = g->CurrentWindow != nullptr ? g->CurrentWindow->RootWindow : nullptr;
  for (const ImGuiWindow* w : g->Windows) {
    // Windows in the current window's root tree, the fallback window and hidden windows are not
    // counted as the app's own widgets.
    if (w->RootWindow == current || w->IsFallbackWindow || w->Hidden) continue;
    // A window active this frame or last frame counts, so a popup closing this frame still covers
    // its clicks.
    if (!w->WasActive && !w->Active) continue;
    if ((w->Flags & ImGuiWindowFlags_NoInputs) != 0) continue;
    const ImRect& r = w->OuterRectClipped;
    out.push_back(ViewRect{r.Min.x, r.Min.y, r.Max.x, r.Max.y});
  }
  return out;
}

}  // namespace vt::app
