#pragma once
// The widget recorder: while one is active, every widget of the kit and every
// text drawn through the kit's helpers records itself (kind, text, id,
// rectangle in window pixels, enabled state) for the frame being built.
// GUI tests find widgets by their text this way and ask which texts a frame
// showed; the product never activates a recorder. Window thread only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace vt::ui {

enum class WidgetKind : uint8_t { Label, Button, StatusDot, Field, Other };

struct RecordedWidget {
  WidgetKind kind = WidgetKind::Other;
  std::string text;  // what the user reads ("" for a dot)
  std::string id;    // the ImGui label with its "##" part, or a kind-specific id
  ImVec2 min, max;   // window pixels
  bool enabled = true;

  ImVec2 centre() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

class Recorder {
 public:
  // Starts recording into this recorder (replacing any active one); stops on
  // destruction.
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Called by the frame driver before a frame is built: forgets the last one.
  void begin_frame() { widgets_.clear(); }
  const std::vector<RecordedWidget>& widgets() const { return widgets_; }

  // The first widget whose text is exactly `text` (optionally of one kind).
  std::optional<RecordedWidget> find(std::string_view text, std::optional<WidgetKind> kind = {}) const;
  std::optional<RecordedWidget> find_id(std::string_view id) const;
  bool shows(std::string_view text) const { return find(text).has_value(); }
  // Whether any recorded text contains `part`.
  bool shows_part(std::string_view part) const;
  std::vector<std::string> texts() const;

  void add(RecordedWidget w) { widgets_.push_back(std::move(w)); }

 private:
  std::vector<RecordedWidget> widgets_;
};

// Whether a recorder is listening (cheap; call sites skip work otherwise).
bool recording();
// Records one widget when a recorder is active. `label` may carry an ImGui
// "##id" suffix: the text is the part before it, the id the whole label.
void record_widget(WidgetKind kind, std::string_view label, ImVec2 min, ImVec2 max, bool enabled);
// Records the last ImGui item (for wrappers around ImGui's own widgets).
void record_last_item(WidgetKind kind, std::string_view label);
// Whether widgets added now are enabled (not inside BeginDisabled).
bool place_enabled();
// The text shown for an ImGui label: the part before "##".
std::string_view visible_text(std::string_view label);

}  // namespace vt::ui
