#include "views/vnc_view.h"

#include "app/session_clipboard.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "app/gui_host.h"
#include "keys/key_mapping.h"
#include "render/gl_paint.h"
#include "views/host_panels.h"
#include "views/session_menu.h"
#include "views/session_status.h"
#include "views/session_toolbar.h"
#include "vt/base/overloaded.h"
#include "vt/client/wake_on_lan.h"
#include "vt/platform/key_stream.h"
#include "vt/ui/palette.h"
#include "vt/ui/recorder.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

constexpr float kToolbarHeight = 44;     // points
constexpr float kToolbarShowY = 2;       // full screen: the pointer at or above shows the toolbar
constexpr float kToolbarHideY = 68;      // ... below hides it
constexpr float kPanelWidth = 360;
constexpr auto kBannerTime = std::chrono::seconds(6);
constexpr ImGuiWindowFlags kAreaFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                        ImGuiWindowFlags_NoNav;

float pt(float v) { return v * ui::theme_scale(); }

void send(VncSessionWindow& w, rfb::VncCommand c) {
  if (w.session) (void)w.session->commands.send(std::move(c));
}

void send_keys(VncSessionWindow& w, const std::vector<keys::KeyEvent>& ks) {
  for (const auto& k : ks) send(w, rfb::VncCommand::Key{k.down, k.keysym});
}

bool contains(const ViewRect& r, ImVec2 p) {
  return p.x >= r.min_x && p.x <= r.max_x && p.y >= r.min_y && p.y <= r.max_y;
}

SignInForm fresh_form(const VncSessionWindow& w, rfb::CredentialKind kind, bool wrong) {
  SignInForm f;
  f.user_name = w.request.username;
  f.kind = kind;
  f.remember = true;
  f.wrong_credentials = wrong;
  return f;
}

uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// --- Cursor texture ---

std::optional<VncCursorImage> load_cursor_texture(const rfb::RfbCursor& c) {
  const GLuint tex = upload_rgba_texture(c.pixels.data(), c.width, c.height);
  if (tex == 0) return std::nullopt;
  VncCursorImage img;
  img.texture = std::shared_ptr<const uint32_t>(new uint32_t(tex), [](const uint32_t* t) {
    glDeleteTextures(1, t);
    delete t;
  });
  img.width = float(c.width);
  img.height = float(c.height);
  img.hotspot_x = float(c.hotspot_x);
  img.hotspot_y = float(c.hotspot_y);
  return img;
}

// --- Small drawing helpers ---

// A pill-shaped frame (fill white 36, stroke white 46) around one body label.
void pill(std::string_view text) {
  const ImVec2 pad(pt(10), pt(3));
  const ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(ts.x + 2 * pad.x, ts.y + 2 * pad.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(pos.x + size.x, pos.y + size.y);
  dl->AddRectFilled(pos, max, ui::straight_u32(ui::palette::kFill36), size.y * 0.5f);
  dl->AddRect(pos, max, ui::straight_u32(ui::palette::kLine46), size.y * 0.5f, 0, pt(1));
  ImGui::SetCursorScreenPos(ImVec2(pos.x + pad.x, pos.y + pad.y));
  ui::label(text, ui::palette::kText);
  ImGui::SetCursorScreenPos(pos);
  ImGui::Dummy(size);
}

// Text of the body font at `size_pt`, centred on `c`, in `color`.
void centred_text(ImDrawList* dl, ImVec2 c, std::string_view text, float size_pt, ui::Rgba color) {
  ImFont* f = ui::font(ui::TextStyle::Body);
  const float size = pt(size_pt);
  const ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  const ImVec2 at(std::floor(c.x - ts.x * 0.5f), std::floor(c.y - ts.y * 0.5f));
  dl->AddText(f, size, at, ui::straight_u32(color), text.data(), text.data() + text.size());
  ui::record_widget(ui::WidgetKind::Label, text, at, ImVec2(at.x + ts.x, at.y + ts.y), true);
}

// A single-line text field bound to a string.
bool text_field(const char* id, const char* hint, std::string& value, float width, ImGuiInputTextFlags flags) {
  const auto resize = [](ImGuiInputTextCallbackData* d) {
    if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
      auto* s = static_cast<std::string*>(d->UserData);
      s->resize(static_cast<std::size_t>(d->BufTextLen));
      d->Buf = s->data();
    }
    return 0;
  };
  ImGui::SetNextItemWidth(width);
  const bool r = ImGui::InputTextWithHint(id, hint, value.data(), value.capacity() + 1,
                                          flags | ImGuiInputTextFlags_CallbackResize, resize, &value);
  // ImGui edits the bytes in place; the string's length follows the terminator.
  value.resize(std::strlen(value.c_str()));
  ui::record_last_item(ui::WidgetKind::Field, id);
  return r;
}

// A modal panel: a backdrop of black at alpha 100 over the whole area
// (taking the pointer from everything under it), then the framed panel
// centred on it. Call `end_modal` after the content when this returns true.
bool begin_modal(const char* id, const ViewRect& area) {
  const ImVec2 min(area.min_x, area.min_y), size(area.width(), area.height());
  ImGui::SetNextWindowPos(min);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  const std::string backdrop = std::string(id) + "-backdrop";
  ImGui::Begin(backdrop.c_str(), nullptr, kAreaFlags | ImGuiWindowFlags_NoScrollWithMouse);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(min, ImVec2(min.x + size.x, min.y + size.y), false);
  dl->AddRectFilled(min, ImVec2(min.x + size.x, min.y + size.y), ui::straight_u32(ui::black_alpha(100)));
  dl->PopClipRect();
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  ImGui::SetNextWindowPos(ImVec2(min.x + size.x * 0.5f, min.y + size.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::straight(ui::palette::kWindow));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::straight(ui::palette::kLine46));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, pt(18));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, pt(1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(pt(16), pt(16)));
  ImGui::Begin(id, nullptr,
               (kAreaFlags & ~(ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav)) |
                   ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  if (!ImGui::IsWindowFocused()) ImGui::SetWindowFocus();
  return true;
}

void end_modal() {
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

// --- Panels ---

struct SignInResult {
  bool cancel = false;
  std::optional<VncViewAction::SignIn> submitted;
};

SignInResult sign_in_panel(Language lang, const std::string& name, SignInForm& form, const ViewRect& area) {
  SignInResult r;
  begin_modal("vnc-sign-in", area);
  const float width = pt(kPanelWidth);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::Dummy(ImVec2(width, 0));
  ui::label(tr(lang, UiText::SignIn), ui::palette::kText, ui::TextStyle::Title);
  ui::label(name, ui::palette::kWeakText);
  ui::label(tr(lang, form.kind == rfb::CredentialKind::Password ? UiText::AsksForPassword
                                                                         : UiText::AsksForUserAndPassword),
                    ui::palette::kWeakText);
  if (form.wrong_credentials) ui::label(tr(lang, UiText::VncErrWrongCredentials), ui::palette::kError);
  const std::string name_hint(common_text(lang, CommonText::Name));
  const std::string password_hint(common_text(lang, CommonText::Password));
  if (form.kind == rfb::CredentialKind::UsernameAndPassword) {
    text_field("##vnc-user", name_hint.c_str(), form.user_name, width, 0);
  }
  // An empty password field takes the keyboard focus unless another field has it.
  if (form.password.empty() && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  const bool enter = text_field("##vnc-password", password_hint.c_str(), form.password, width,
                                ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::Checkbox(std::string(tr(lang, UiText::RememberPassword)).append("##vnc-remember").c_str(), &form.remember);
  ui::record_last_item(ui::WidgetKind::Other, std::string(tr(lang, UiText::RememberPassword)) + "##vnc-remember");
  if (ui::secondary_button(std::string(common_text(lang, CommonText::Cancel)) + "##vnc-cancel").clicked) {
    r.cancel = true;
  }
  ImGui::SameLine();
  ImGui::BeginDisabled(form.password.empty());
  const bool sign_in = ui::primary_button(std::string(tr(lang, UiText::SignIn)) + "##vnc-sign-in").clicked;
  ImGui::EndDisabled();
  if ((sign_in || enter) && !form.password.empty()) {
    const auto first = form.user_name.find_first_not_of(" \t\r\n");
    const auto last = form.user_name.find_last_not_of(" \t\r\n");
    std::string user = first == std::string::npos ? std::string() : form.user_name.substr(first, last - first + 1);
    r.submitted = VncViewAction::SignIn{std::move(user), form.password, form.remember};
  }
  ImGui::PopTextWrapPos();
  end_modal();
  return r;
}

void closed_panel(Language lang, const VncSessionWindow& w, const ViewRect& area, std::optional<VncViewAction>& action) {
  begin_modal("vnc-closed", area);
  const float width = pt(kPanelWidth);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::Dummy(ImVec2(width, 0));
  ui::label(tr(lang, UiText::Disconnected), ui::palette::kText, ui::TextStyle::Title);
  ui::label(*w.closed_text, ui::palette::kWeakText);
  ImGui::Dummy(ImVec2(0, pt(8)));
  if (ui::secondary_button(std::string(tr(lang, UiText::Back)) + "##vnc-back").clicked) {
    action = VncViewAction{VncViewAction::Disconnect{}};
  }
  const bool wakeable = std::ranges::any_of(w.computer.wake_addresses,
                                            [](const std::string& a) { return client::parse_mac_address(a).has_value(); });
  if (wakeable) {
    ImGui::SameLine();
    const UiText label = w.computer.host_platform == "windows" ? UiText::WakePcAndReconnect : UiText::WakeMacAndReconnect;
    if (ui::secondary_button(std::string(tr(lang, label)) + "##vnc-wake").clicked) {
      action = VncViewAction{VncViewAction::WakeAndReconnect{}};
    }
  }
  ImGui::SameLine();
  if (ui::primary_button(std::string(tr(lang, UiText::Reconnect)) + "##vnc-reconnect").clicked) {
    action = VncViewAction{VncViewAction::Reconnect{}};
  }
  ImGui::PopTextWrapPos();
  end_modal();
}

// The status text of the toolbar's pill.
std::string status_text(Language lang, const VncSessionWindow& w) {
  if (w.stats) {
    const rfb::RfbStats& s = *w.stats;
    std::string t = fmt::format("{:.0f} fps  ·  {:.1f} Mbit/s", s.updates_per_second, s.mbit_per_second);
    if (!s.encodings_seen.empty()) {
      t += "  ·  ";
      for (std::size_t i = 0; i < s.encodings_seen.size(); ++i) t += (i ? "+" : "") + s.encodings_seen[i];
    }
    if (s.sixteen_bit) t += "  ·  16 bit";
    return t;
  }
  if (!w.connected) return std::string(common_text(lang, CommonText::Connecting));
  return std::string(tr(lang, UiText::ScreenSharing));
}

// Places the next item of a toolbar row (top `row_top`, `row_h` high) so
// that an item `h` high is centred vertically.
void centre_in_row(float row_top, float row_h, float h) { ImGui::SetCursorPosY(row_top + (row_h - h) * 0.5f); }

float pill_height() { return ImGui::GetTextLineHeight() + 2 * pt(3); }

float text_width(std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; }

// The longest start of `text` (whole characters) that fits `width` with "…" after it.
std::string elided(std::string_view text, float width) {
  if (text_width(text) <= width) return std::string(text);
  std::size_t n = text.size();
  while (n > 0) {
    do --n; while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80);
    std::string t = std::string(text.substr(0, n)) + "…";
    if (text_width(t) <= width) return t;
  }
  return "…";
}

// The left part of the toolbar row: status dot, computer name, status and
// "VNC", within `width`: on a narrow window the "VNC" pill goes first, then
// the status pill, then the name is shortened.
void vnc_toolbar_status(Language lang, const VncSessionWindow& w, float row_top, float row_h, float width) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const std::string status = status_text(lang, w);
  const float pad = 2 * pt(10);
  const float name_w = text_width(w.computer.name);
  const float status_w = text_width(status) + pad, vnc_w = text_width("VNC") + pad;
  const float fixed = pt(10) + gap;
  const bool show_vnc = fixed + name_w + gap + status_w + gap + vnc_w <= width;
  const bool show_status = fixed + name_w + gap + status_w <= width;
  centre_in_row(row_top, row_h, pt(10));
  ui::status_dot(w.closed_text ? ui::Dot::Error : !w.connected ? ui::Dot::InProgress : ui::Dot::On);
  ImGui::SameLine();
  centre_in_row(row_top, row_h, ImGui::GetTextLineHeight());
  ui::label(elided(w.computer.name, std::max(width - fixed, pt(12))), ui::palette::kText);
  if (show_status) {
    ImGui::SameLine();
    centre_in_row(row_top, row_h, pill_height());
    pill(status);
  }
  if (show_vnc) {
    ImGui::SameLine();
    centre_in_row(row_top, row_h, pill_height());
    pill("VNC");
  }
}

// One toolbar row: the session controls from the right end, then the status
// on the left in the room they leave.
void vnc_toolbar_row(Language lang, VncSessionWindow& w, bool full_screen, const ViewRect& area,
                     std::optional<PictureSize> picture, std::optional<VncViewAction>& action,
                     std::optional<SessionAction>& menu_result) {
  const float row_top = ImGui::GetCursorPosY();
  const float row_h = std::max(pt(32), ImGui::GetContentRegionAvail().y);
  ToolbarRow row = ToolbarRow::at_cursor();
  row.height = row_h;
  const VncToolbarInputs inputs{w.connected.has_value(), picture, w.sync_clipboard, w.show_statistics};
  const float controls_left = vnc_session_toolbar_ui(row, ToolbarFrame{lang, full_screen, area}, w, inputs, w.view,
                                                     action, menu_result);
  vnc_toolbar_status(lang, w, row_top, row_h, controls_left - row.left - pt(16));
}

VncPointerInput frame_pointer_input() {
  const ImGuiIO& io = ImGui::GetIO();
  VncPointerInput in;
  if (ImGui::IsMousePosValid(&io.MousePos)) in.pointer = io.MousePos;
  // A move: the pointer is somewhere else than in the last frame, or was not known then.
  in.moved = in.pointer && (!ImGui::IsMousePosValid(&io.MousePosPrev) || io.MouseDelta.x != 0 || io.MouseDelta.y != 0);
  for (int i = 0; i < 3; ++i) {
    in.pressed[i] = io.MouseClicked[i];
    in.released[i] = io.MouseReleased[i];
  }
  if (io.KeyCtrl && io.MouseWheel != 0) {
    // The zoom gesture: Ctrl with the wheel, 40 points a notch.
    in.zoom_factor = std::exp(io.MouseWheel * 40.0f / 200.0f);
  } else {
    in.wheel_x = io.MouseWheelH;
    in.wheel_y = io.MouseWheel;
  }
  return in;
}

}  // namespace

bool vnc_input_allowed(const VncSessionWindow& w) { return !w.closed_text && !w.sign_in && !w.view_only; }

void apply_vnc_event(VncSessionWindow& w, rfb::VncEvent event, Language lang, const CursorLoader& load_cursor) {
  std::visit(base::Overloaded{
                 [&](rfb::VncEvent::Connected& c) {
                   w.connected = VncConnected{std::move(c.name), c.width, c.height};
                   w.credentials_asked = false;
                 },
                 [&](rfb::VncEvent::NeedsCredentials& n) {
                   const bool asked = std::exchange(w.credentials_asked, true);
                   w.sign_in = fresh_form(w, n.kind, asked);
                 },
                 [&](rfb::VncEvent::Cursor& c) {
                   w.cursor_hidden = false;
                   if (!c.cursor) {
                     w.cursor_hidden = true;
                     return;
                   }
                   const rfb::RfbCursor& img = *c.cursor;
                   const bool consistent = img.width > 0 && img.height > 0 &&
                                           img.pixels.size() == uint64_t{img.width} * img.height * 4;
                   w.cursor_image.reset();
                   if (consistent && load_cursor) w.cursor_image = load_cursor(img);
                 },
                 [&](rfb::VncEvent::Stats& s) { w.stats = std::move(s.stats); },
                 [&](rfb::VncEvent::Clipboard& c) { apply_vnc_cut_text(w, std::move(c.text)); },
                 [&](rfb::VncEvent::Bell&) {},
                 [&](rfb::VncEvent::Disconnected& d) {
                   if (!d.error) {
                     w.closed_text = std::string(tr(lang, UiText::SessionClosed));
                   } else if (d.error->is<rfb::RfbError::AuthFailed>()) {
                     const auto kind = w.request.username.empty() ? rfb::CredentialKind::Password
                                                                  : rfb::CredentialKind::UsernameAndPassword;
                     w.sign_in = fresh_form(w, kind, true);
                   } else {
                     w.closed_text = vnc_error_text(lang, *d.error);
                   }
                 },
             },
             event.value);
}

rfb::PixelRect visible_region(const ViewGeometry& g, uint32_t width, uint32_t height) {
  const double x = std::floor(double(g.uv_rect.min_x) * width), y = std::floor(double(g.uv_rect.min_y) * height);
  const double right = std::min(std::ceil(double(g.uv_rect.max_x) * width), double(width));
  const double bottom = std::min(std::ceil(double(g.uv_rect.max_y) * height), double(height));
  return rfb::PixelRect{saturate_u32(x), saturate_u32(y), saturate_u32(right - x), saturate_u32(bottom - y)};
}

void update_region_of_interest(VncSessionWindow& w, const ViewGeometry& g, uint32_t width, uint32_t height) {
  if (w.view.zoom > kMinZoom) {
    const rfb::PixelRect region = visible_region(g, width, height);
    if (w.last_region != region) {
      w.last_region = region;
      send(w, rfb::VncCommand::SetRegion{region});
    }
  } else if (w.last_region) {
    w.last_region.reset();
    send(w, rfb::VncCommand::SetRegion{std::nullopt});
  }
}

std::optional<VncViewAction> apply_vnc_menu_action(VncSessionWindow& w, SessionAction action,
                                                   const std::function<void()>& start_paste) {
  std::optional<VncViewAction> out;
  // View-only means nothing reaches the server: no shortcut, no pasted text.
  const bool input = vnc_input_allowed(w);
  std::visit(base::Overloaded{
                 [&](SessionAction::SyncClipboard a) {
                   w.sync_clipboard = a.on;
                   out = VncViewAction{VncViewAction::SetSyncClipboard{a.on}};
                 },
                 [&](SessionAction::PastePcClipboard) {
                   if (input && start_paste) start_paste();
                 },
                 [&](SessionAction::ShortcutKeys& a) {
                   if (input) send_keys(w, keys::build_key_combo(a.shortcut.modifiers, a.shortcut.key));
                 },
                 [&](SessionAction::ShowStatistics a) { w.show_statistics = a.on; },
                 [](auto&) {},
             },
             action.value);
  return out;
}

void vnc_pointer_input(VncSessionWindow& w, const VncPointerInput& in, const ViewRect& area,
                       const std::optional<ViewRect>& toolbar, uint32_t width, uint32_t height) {
  const float fw = float(width), fh = float(height);
  ViewGeometry g = fit_view_rect(w.view, area, fw, fh);
  const auto on_toolbar = [&](ImVec2 q) { return toolbar && contains(*toolbar, q); };
  if (in.pointer && in.moved && !on_toolbar(*in.pointer)) {
    const ImVec2 q = *in.pointer;
    if (w.view.zoom > kMinZoom) {
      zoom_view_at(w.view, area, fw, fh, q.x, q.y);
      g = fit_view_rect(w.view, area, fw, fh);
    }
    if (contains(g.visible_rect, q) || w.pointer.buttons != 0) {
      const RemotePoint p = map_to_remote(g, q.x, q.y);
      if (w.pointer.last_position != p) {
        w.pointer.last_position = p;
        send(w, rfb::VncCommand::Pointer{w.pointer.buttons, p.x, p.y});
      }
    }
  }
  if (in.pointer) {
    const ImVec2 q = *in.pointer;
    constexpr PointerButton kButtons[3] = {PointerButton::Primary, PointerButton::Secondary, PointerButton::Middle};
    for (int i = 0; i < 3; ++i) {
      for (const bool press : {true, false}) {
        if (press ? !in.pressed[i] : !in.released[i]) continue;
        if (press && on_toolbar(q)) continue;
        if (auto e = map_pointer_event(w.pointer, g, q.x, q.y, kButtons[i], press)) {
          if (const auto pe = e->pointer()) {
            send(w, rfb::VncCommand::Pointer{pe->buttons, pe->x, pe->y});
          }
        }
      }
    }
  }
  if (in.zoom_factor != 1 && in.pointer) {
    set_view_zoom(w.view, area, fw, fh, in.pointer->x, in.pointer->y, in.zoom_factor);
    g = fit_view_rect(w.view, area, fw, fh);
  }
  if ((in.wheel_x != 0 || in.wheel_y != 0) && in.pointer && contains(g.visible_rect, *in.pointer)) {
    const RemotePoint p = map_to_remote(g, in.pointer->x, in.pointer->y);
    const float scale = g.picture_rect.width() / std::max(fw, 1.0f);
    for (const auto& e : map_wheel_to_scroll(w.pointer, g, WheelUnit::Lines, in.wheel_x, in.wheel_y,
                                             WheelPhase::Move, 0)) {
      for (uint8_t mask : wheel_to_vnc_buttons(w.vnc_wheel_remainder, e, scale)) {
        send(w, rfb::VncCommand::Pointer{static_cast<uint8_t>(w.pointer.buttons | mask), p.x, p.y});
        send(w, rfb::VncCommand::Pointer{w.pointer.buttons, p.x, p.y});
      }
    }
  }
}

std::optional<VncViewAction> vnc_session_view(const SessionViewContext& ctx, VncSessionWindow& w) {
  const Language lang = ctx.language;
  // 1. The session's events.
  if (w.session) {
    const CursorLoader loader = ctx.host != nullptr ? CursorLoader(load_cursor_texture) : CursorLoader();
    while (auto e = w.session->events.try_recv()) apply_vnc_event(w, std::move(*e), lang, loader);
  }
  std::optional<VncViewAction> action;
  std::optional<SessionAction> menu_result;
  const ImGuiIO& io = ImGui::GetIO();
  const auto now = Clock::now();
  // This PC's clipboard to the server, and what could not be written here.
  if (w.connected && !w.closed_text) poll_vnc_clipboard(w, now);
  if (w.clipboard_sync) {
    if (auto error = w.clipboard_sync->take_write_error()) {
      w.banner = Banner{fmt::format("{}: {}", tr(lang, UiText::ClipboardWriteFailed), *error), now};
    }
  }

  // 5, 6. Toolbar visibility and geometry.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ViewRect central{vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y};
  const bool full = ctx.is_full_screen;
  if (!full) {
    w.toolbar_visible = true;
  } else if (ImGui::IsMousePosValid(&io.MousePos)) {
    const float y = io.MousePos.y - central.min_y;
    if (y <= pt(kToolbarShowY)) w.toolbar_visible = true;
    if (y > pt(kToolbarHideY)) w.toolbar_visible = false;
  }
  const ViewRect toolbar_rect{central.min_x, central.min_y, central.max_x, central.min_y + pt(kToolbarHeight)};
  const ViewRect area{central.min_x, full ? central.min_y : toolbar_rect.max_y, central.max_x, central.max_y};
  const std::optional<ViewRect> toolbar =
      w.toolbar_visible ? std::optional<ViewRect>(toolbar_rect) : std::nullopt;

  // 7. Black behind everything.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(ImVec2(central.min_x, central.min_y), ImVec2(central.max_x, central.max_y), false);
  dl->AddRectFilled(ImVec2(central.min_x, central.min_y), ImVec2(central.max_x, central.max_y), IM_COL32_BLACK);

  // 8. The framebuffer's size.
  bool attached = false;
  uint32_t fb_w = 0, fb_h = 0;
  if (w.session) {
    auto shared = w.session->shared->lock();
    if (!shared.poisoned() && shared->framebuffer) {
      attached = true;
      fb_w = shared->width;
      fb_h = shared->height;
    }
  }

  // 9. The picture.
  const bool shown = attached && w.connected && fb_w > 0 && fb_h > 0;
  ViewGeometry g;
  if (shown) {
    g = fit_view_rect(w.view, area, float(fb_w), float(fb_h));
  }

  // 10. The region of interest, only while zoomed in.
  if (shown) update_region_of_interest(w, g, fb_w, fb_h);

  // 11. The placeholder text.
  uint64_t updates = 0;
  if (w.session) {
    auto shared = w.session->shared->lock();
    if (!shared.poisoned()) updates = shared->updates;
  }
  if (!w.closed_text && !w.sign_in && (updates == 0 || !w.connected)) {
    const std::string_view text =
        w.connected ? tr(lang, UiText::WaitingForPicture) : common_text(lang, CommonText::Connecting);
    centred_text(dl, ImVec2((area.min_x + area.max_x) * 0.5f, (area.min_y + area.max_y) * 0.5f), text, 16,
                 ui::palette::kWeakText);
  }

  // 12, 13. Input and focus.
  const bool input = vnc_input_allowed(w);
  const bool focused = ctx.host == nullptr || (SDL_GetWindowFlags(ctx.host->window()) & SDL_WINDOW_INPUT_FOCUS) != 0;
  if (!focused && w.had_focus) release_pressed_keys(w);
  w.had_focus = focused;

  // 14, 15. Pointer and keys.
  if (input && shown) {
    const VncPointerInput in = frame_pointer_input();
    // While the session menu is open a click is the menu's, never the server's.
    if (!session_menu_open()) vnc_pointer_input(w, in, area, toolbar, fb_w, fb_h);
    g = fit_view_rect(w.view, area, float(fb_w), float(fb_h));
    const keys::FrameKeys k = keys::drain_frame_keys(w.keys, w.computer.swap_control_command);
    send_keys(w, k.keys);
    if (k.toggle_full_screen) action = VncViewAction{VncViewAction::ToggleFullScreen{}};
  }
  // The picture after this frame's zoom and pan.
  if (shown && ctx.screen != nullptr && g.visible_rect.width() > 0 && g.visible_rect.height() > 0) {
    const ViewRect& v = g.visible_rect;
    add_vnc_paint(dl, *ctx.screen, ImVec2(v.min_x, v.min_y), ImVec2(v.max_x, v.max_y),
                  VncPaintCallback{w.session->shared, UvRect{g.uv_rect.min_x, g.uv_rect.min_y, g.uv_rect.max_x,
                                                             g.uv_rect.max_y}});
  }

  // 16. The remote cursor.
  if (input && shown && ImGui::IsMousePosValid(&io.MousePos)) {
    const ImVec2 p = io.MousePos;
    const bool over = contains(g.visible_rect, p) && !(toolbar && contains(*toolbar, p));
    if (over && (w.cursor_image || w.cursor_hidden)) ImGui::SetMouseCursor(ImGuiMouseCursor_None);
    if (over && w.cursor_image && !w.cursor_hidden) {
      const float s = g.picture_rect.width() / std::max(float(fb_w), 1.0f);
      const VncCursorImage& c = *w.cursor_image;
      const ImVec2 tl(p.x - c.hotspot_x * s, p.y - c.hotspot_y * s);
      dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(*c.texture)), tl,
                   ImVec2(tl.x + c.width * s, tl.y + c.height * s));
    }
  }
  dl->PopClipRect();

  // 17. Keyboard capture.
  platform::set_key_capture(input && shown, full);

  // 18. The toolbar.
  if (w.toolbar_visible) {
    ImGui::SetNextWindowPos(ImVec2(toolbar_rect.min_x, toolbar_rect.min_y));
    ImGui::SetNextWindowSize(ImVec2(toolbar_rect.width(), toolbar_rect.height()));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, full ? ui::straight(ui::palette::kWindow) : ImVec4(0, 0, 0, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(pt(12), pt(6)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("vnc-toolbar", nullptr, kAreaFlags | ImGuiWindowFlags_NoScrollWithMouse);
    const std::optional<PictureSize> picture =
        fb_w > 0 && fb_h > 0 ? std::optional(PictureSize{float(fb_w), float(fb_h)}) : std::nullopt;
    vnc_toolbar_row(lang, w, full, area, picture, action, menu_result);
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
  }

  // 19. The session menu's choice.
  if (menu_result) {
    const auto start_paste = [&w] { start_clipboard_paste(w.clipboard_sync); };
    if (auto a = apply_vnc_menu_action(w, std::move(*menu_result), start_paste)) action = std::move(a);
  }

  // 20. Dropped files: only the own protocol sends files.
  if (ctx.host != nullptr) {
    const auto dropped = ctx.host->take_dropped_files();
    if (!dropped.empty() && w.connected) w.banner = Banner{std::string(tr(lang, UiText::FilesOnlyWithVantrel)), now};
  }

  // 21. The statistics.
  if (w.show_statistics && w.connected && !w.closed_text) {
    stats_overlay("vnc-stats", area.min_y, area.max_x, vnc_stats_lines(lang, w.stats));
  }

  // 23. The banner, for 6 seconds.
  if (w.banner) {
    if (now < w.banner->since + kBannerTime) {
      overlay_area("vnc-banner", w.banner->text, area);
    } else {
      w.banner.reset();
    }
  }

  // 24, 25. The panels.
  if (w.sign_in) {
    const SignInResult r = sign_in_panel(lang, w.computer.name, *w.sign_in, central);
    if (r.cancel) action = VncViewAction{VncViewAction::Disconnect{}};
    if (r.submitted) action = VncViewAction{*r.submitted};
  }
  if (w.closed_text) closed_panel(lang, w, central, action);
  return action;
}

}  // namespace vt::app
