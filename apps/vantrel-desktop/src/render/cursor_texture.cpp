/*
 * Turns cursor pictures into GL textures kept in a CursorCache, and paints them. PNG bytes are
 * decoded to RGBA, uploaded through upload_rgba_texture, and wrapped so the texture is deleted
 * with its last holder. cache_remote_cursor stores the result under the cursor id, and
 * upload_pending_cursors feeds it the queued pictures. paint_remote_cursor looks up the id and
 * draws the picture with its hotspot at the given point.
 */
#include "render/cursor_texture.h"

#include "render/gl_paint.h"
#include "vt/png/png.h"

namespace vt::app {

std::optional<CachedCursor> cursor_texture(const uint8_t* rgba, uint32_t width, uint32_t height, float hotspot_x,
                                           float hotspot_y) {
  if (width == 0 || height == 0) return std::nullopt;
  // ImGui blends straight (not premultiplied) colours: the picture's own values.
  const GLuint tex = upload_rgba_texture(rgba, width, height);
  if (tex == 0) return std::nullopt;
  CachedCursor c;
  // The GL texture name is carried as the pointer value itself; the deleter converts it back and
  // deletes the texture once the last copy of the CachedCursor goes.
  c.texture = std::shared_ptr<void>(reinterpret_cast<void*>(static_cast<uintptr_t>(tex)), [](void* p) {
    const auto name = static_cast<GLuint>(reinterpret_cast<uintptr_t>(p));
    glDeleteTextures(1, &name);
  });
  c.texture_id = tex;
  c.width = static_cast<float>(width);
  c.height = static_cast<float>(height);
  c.hotspot_x = hotspot_x;
  c.hotspot_y = hotspot_y;
  return c;
}

bool cache_remote_cursor(CursorCache& cache, uint32_t cursor_id, uint16_t hotspot_x, uint16_t hotspot_y,
                         std::span<const uint8_t> png) {
  auto picture = png::decode_png_rgba(png);
  if (!picture) return false;
  auto c = cursor_texture(picture->pixels.data(), static_cast<uint32_t>(picture->width),
                          static_cast<uint32_t>(picture->height), hotspot_x, hotspot_y);
  if (!c) return false;
  cache.textures[cursor_id] = std::move(*c);  // an older texture of the id is freed here
  return true;
}

void upload_pending_cursors(CursorCache& cache) {
  // Pending is emptied before any upload, so a picture that fails to decode or upload is dropped
  // rather than retried. For a repeated id, the later picture replaces the earlier texture.
  auto pending = std::exchange(cache.pending, {});
  for (const auto& p : pending) (void)cache_remote_cursor(cache, p.cursor_id, p.hotspot_x, p.hotspot_y, p.png);
}

void paint_cursor(const CachedCursor& c, ImDrawList* list, float x, float y, float scale) {
  // Example: a point at (100, 50), hotspot (4, 2) and scale 2 give min (92, 46); a 16 x 16 picture
  // then spans to max (124, 78).
  const ImVec2 min(x - c.hotspot_x * scale, y - c.hotspot_y * scale);
  const ImVec2 max(min.x + c.width * scale, min.y + c.height * scale);
  list->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(c.texture_id)), min, max, ImVec2(0, 0),
                 ImVec2(1, 1), IM_COL32_WHITE);
}

void paint_remote_cursor(const CursorCache& cache, uint32_t cursor_id, ImDrawList* list, float x, float y,
                         float scale) {
  auto it = cache.textures.find(cursor_id);
  if (it != cache.textures.end()) paint_cursor(it->second, list, x, y, scale);
}

}  // namespace vt::app
