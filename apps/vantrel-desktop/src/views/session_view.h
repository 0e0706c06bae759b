#pragma once
// One frame of a session window, whatever the protocol. The driver owns the
// skeleton both session windows share, in one order: the clipboard's write
// errors, the areas and the toolbar's visibility, the black behind
// everything, the waiting text, what focus loss releases, the key capture,
// the pointer and keys, the picture, the remote cursor, the toolbar window,
// the protocol's overlay, the statistics, the protocol's layers, the banner
// and the panels (the protocol's own, with the disconnected panel above it).
// The areas lie one above the other in that order. Each protocol gives
// a `SessionViewAdapter` for what differs: its picture, its input's end, its
// toolbar row and menu, its panel and its words.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "views/session_toolbar.h"
#include "views/view_context.h"
#include "views/view_core.h"
#include "session/view_state.h"

namespace vt::app {

// The GUI ids of a session window's own parts.
struct SessionViewIds {
  const char* toolbar;
  const char* stats;
  const char* banner;
  const char* closed;  // the disconnected panel
  const char* panel;   // the protocol's own panel
  const char* overlay = nullptr;  // the protocol's overlay area, when it has one
  const char* layer = nullptr;    // the protocol's area among its layers, when it has one
};

// One protocol's part of a session window for one frame.
class SessionViewAdapter {
 public:
  virtual ~SessionViewAdapter() = default;
  virtual SessionViewState& state() = 0;
  virtual const SessionViewIds& ids() const = 0;
  // Where remote input goes; it applies the protocol's rule on what may be sent.
  virtual RemoteInput& input() = 0;
  // The remote picture's size in remote pixels; 0 x 0 while unknown.
  virtual PictureSize picture_size() = 0;
  // Whether the pointer and the keys are the remote computer's this frame
  // (the keyboard is captured while they are).
  virtual bool takes_input() = 0;
  // What a repeat of a held key sends the remote computer.
  virtual keys::HeldKeys held_keys() const = 0;
  // The text over the empty picture area, while one shows.
  virtual std::optional<std::string_view> waiting_text(Language language) = 0;
  // Paints the picture at this frame's geometry and asks the remote side
  // for what the view needs of it.
  virtual void picture(const SessionViewContext& ctx, ImDrawList* list, const ViewRect& area,
                       const ViewGeometry& g) = 0;
  // The remote cursor, while input is taken (`hover`: the pointer, when known).
  virtual void cursor(const SessionViewContext& ctx, ImDrawList* list, const ViewGeometry& g, const ViewRect& toolbar,
                      std::optional<ImVec2> hover) = 0;
  // The toolbar's row inside the toolbar window.
  virtual void toolbar_row(const SessionViewContext& ctx, const ViewRect& area,
                           std::optional<SessionViewAction>& action) = 0;
  // What the protocol lays over the picture and the toolbar, under the
  // statistics and everything after them (the host's drop overlay).
  virtual void overlay(const SessionViewContext& ctx, const ViewRect& area) = 0;
  // The statistics' lines while they show.
  virtual std::optional<std::vector<std::string>> stats_lines(Language language) = 0;
  // What the protocol lays over the picture besides (dropped files, transfers).
  virtual void layers(const SessionViewContext& ctx, const ViewRect& area, Clock::time_point now) = 0;
  // Whether the banner shows past its time.
  virtual bool banner_held() = 0;
  // A hint shown where no banner shows.
  virtual std::optional<std::string_view> hint(Language language) = 0;
  // The disconnected panel's wake button text, when there is one.
  virtual std::optional<std::string_view> wake_text(Language language) = 0;
  // The protocol's own panel (the pairing prompt, the sign-in form): whether
  // it is up, and its contents.
  virtual bool panel_up() = 0;
  virtual void panel(const SessionViewContext& ctx, std::optional<SessionViewAction>& action) = 0;
};

// Draws one frame of the session window into the current ImGui window; at
// most one action a frame (the last one written wins: keys, toolbar, menu,
// panels).
std::optional<SessionViewAction> session_view(const SessionViewContext& ctx, SessionViewAdapter& adapter);

}  // namespace vt::app
