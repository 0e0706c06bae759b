#pragma once
// The host's cursor pictures of one host session window: one GPU texture per
// cursor id, kept for the window's life (no eviction). Pictures arrive with
// the session's events and wait in `pending` until the view, on the window's
// thread with the GL context current, uploads them (render/cursor_texture.h).
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "vt/client/session_event.h"

namespace vt::app {

struct CachedCursor {
  std::shared_ptr<void> texture;  // owns the texture; dropping the last holder frees it
  uint64_t texture_id = 0;        // the GL texture name
  float width = 0, height = 0;    // pixels
  float hotspot_x = 0, hotspot_y = 0;
};

struct CursorCache {
  std::map<uint32_t, CachedCursor> textures;
  std::vector<client::SessionEvent::CursorImage> pending;

  // The id has a texture or a picture waiting for one.
  bool has(uint32_t id) const {
    if (textures.contains(id)) return true;
    for (const auto& p : pending) {
      if (p.cursor_id == id) return true;
    }
    return false;
  }
};

}  // namespace vt::app
