#include "render/cursor_texture.h"

#include "picture.h"
#include "render/gl_paint.h"

namespace vt::app {

bool cache_remote_cursor(CursorCache& cache, uint32_t cursor_id, uint16_t hotspot_x, uint16_t hotspot_y,
                         std::span<const uint8_t> png) {
  auto picture = decode_png_rgba(png);
  if (!picture || picture->width == 0 || picture->height == 0) return false;
  // ImGui blends straight (not premultiplied) colours: the PNG's own values.
  const GLuint tex = upload_rgba_texture(picture->pixels.data(), picture->width, picture->height);
  if (tex == 0) return false;
  CachedCursor c;
  c.texture = std::shared_ptr<void>(reinterpret_cast<void*>(static_cast<uintptr_t>(tex)), [](void* p) {
    const auto name = static_cast<GLuint>(reinterpret_cast<uintptr_t>(p));
    glDeleteTextures(1, &name);
  });
  c.texture_id = tex;
  c.width = static_cast<float>(picture->width);
  c.height = static_cast<float>(picture->height);
  c.hotspot_x = hotspot_x;
  c.hotspot_y = hotspot_y;
  cache.textures[cursor_id] = std::move(c);  // an older texture of the id is freed here
  return true;
}

void upload_pending_cursors(CursorCache& cache) {
  auto pending = std::exchange(cache.pending, {});
  for (const auto& p : pending) (void)cache_remote_cursor(cache, p.cursor_id, p.hotspot_x, p.hotspot_y, p.png);
}

std::optional<std::pair<ImVec2, ImVec2>> remote_cursor_rect(const CursorCache& cache, uint32_t cursor_id, float x,
                                                            float y, float scale) {
  auto it = cache.textures.find(cursor_id);
  if (it == cache.textures.end()) return std::nullopt;
  const CachedCursor& c = it->second;
  const ImVec2 min(x - c.hotspot_x * scale, y - c.hotspot_y * scale);
  return std::pair{min, ImVec2(min.x + c.width * scale, min.y + c.height * scale)};
}

void paint_remote_cursor(const CursorCache& cache, uint32_t cursor_id, ImDrawList* list, float x, float y,
                         float scale) {
  const auto rect = remote_cursor_rect(cache, cursor_id, x, y, scale);
  if (!rect) return;
  const auto id = static_cast<uintptr_t>(cache.textures.at(cursor_id).texture_id);
  list->AddImage(reinterpret_cast<ImTextureID>(id), rect->first, rect->second, ImVec2(0, 0), ImVec2(1, 1),
                 IM_COL32_WHITE);
}

}  // namespace vt::app
