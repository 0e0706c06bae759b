#pragma once
// Remote cursor pictures on the GPU: the host's PNG pictures and the VNC
// server's RGBA pictures loaded as textures (linear filtering, clamped to the edge, no mipmaps), and the
// current cursor painted with its hotspot at a window point. Window thread,
// GL context current.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <imgui.h>

#include "render/cursor_cache.h"

namespace vt::app {

// A cursor texture of an RGBA picture (straight alpha, rows top to bottom);
// none for an empty picture or when the texture can't be made.
std::optional<CachedCursor> cursor_texture(const uint8_t* rgba, uint32_t width, uint32_t height, float hotspot_x,
                                           float hotspot_y);

// Paints `cursor` with its hotspot at (x, y); `scale` is points per remote pixel.
void paint_cursor(const CachedCursor& cursor, ImDrawList* list, float x, float y, float scale);

// Stores or replaces the texture of `cursor_id`. A PNG that does not decode,
// or an empty picture, leaves the cache as it was; returns whether it stored.
bool cache_remote_cursor(CursorCache& cache, uint32_t cursor_id, uint16_t hotspot_x, uint16_t hotspot_y,
                         std::span<const uint8_t> png);

// Loads every picture waiting in `cache.pending`, in arrival order.
void upload_pending_cursors(CursorCache& cache);

// Paints the cursor `cursor_id` with its hotspot at (x, y); `scale` is points
// per remote pixel. Nothing without a texture for the id.
void paint_remote_cursor(const CursorCache& cache, uint32_t cursor_id, ImDrawList* list, float x, float y,
                         float scale);

}  // namespace vt::app
