#pragma once
// The video renderer: draws the newest decoded picture of a host session on
// the GPU. The Y', Cb and Cr planes go into three one-channel textures
// (uploaded straight from the decoder's rows, only when a new picture
// arrives) and a fragment shader converts them to R'G'B' (BT.709, limited or
// full range, 4:2:0 or 4:4:4).
//
// Use: `install_video_renderer` once per window with its GL context current;
// each frame the host session view calls `add_video_paint` for the rectangle
// the picture fills. ImGui's render then runs `video_prepare` (uploads,
// uniforms) and `video_paint` (one draw of 6 vertices) for it.
#include <array>
#include <cstdint>
#include <memory>

#include "render/gl_paint.h"
#include "vt/media/picture.h"

namespace vt::app {

// The uniform block (std140, 48 bytes).
struct VideoParams {
  std::array<float, 2> uv_min{};
  std::array<float, 2> uv_max{};
  std::array<float, 2> chroma_offset{};
  float y_offset = 0;
  float y_scale = 1;
  float c_scale = 1;
  float linear_out = 0;
  float c_offset = 0;
  float pad = 0;
};
static_assert(sizeof(VideoParams) == 48);

VideoParams video_params(const media::DisplayFrame& frame, const UvRect& uv, bool target_is_srgb);

// The plane sizes of a picture: Y is width x height, chroma the same (4:4:4)
// or the halves rounded up (4:2:0).
struct PlaneSizes {
  uint32_t width = 0, height = 0, chroma_width = 0, chroma_height = 0;
};
PlaneSizes plane_sizes(const media::DisplayFrame& frame);

// What the GPU work came to, for tests and benchmarks.
struct VideoCounters {
  uint64_t texture_sets = 0;    // times the three textures were (re)created
  uint64_t plane_uploads = 0;   // texture writes (three a new picture)
  uint64_t uploaded_bytes = 0;  // sample bytes written into textures
  uint64_t uniform_writes = 0;
  uint64_t draws = 0;
};

struct VideoPaintCallback {
  std::shared_ptr<const media::DisplayFrame> frame;
  UvRect uv;
};

class VideoResources {
 public:
  ~VideoResources();
  VideoResources(const VideoResources&) = delete;
  VideoResources& operator=(const VideoResources&) = delete;

  bool target_is_srgb() const { return target_is_srgb_; }
  const VideoCounters& counters() const { return counters_; }
  // Texture names (0 before the first picture), for tests.
  std::array<GLuint, 3> textures() const { return tex_; }
  uint32_t texture_width() const { return tex_w_; }
  uint32_t texture_height() const { return tex_h_; }

 private:
  VideoResources() = default;
  friend std::unique_ptr<VideoResources> install_video_renderer(bool);
  friend void video_prepare(VideoResources&, const VideoPaintCallback&);
  friend void video_paint(VideoResources&);
  friend void add_video_paint(ImDrawList*, VideoResources&, ImVec2, ImVec2, VideoPaintCallback);

  GLuint program_ = 0, vao_ = 0, sampler_ = 0, ubo_ = 0;
  std::array<GLuint, 3> tex_{};
  uint32_t tex_w_ = 0, tex_h_ = 0;
  bool tex_444_ = false;
  bool have_picture_ = false;  // the textures hold a picture
  uint64_t last_generation_ = 0;
  bool target_is_srgb_ = false;
  VideoCounters counters_;
  PendingPaints<VideoPaintCallback> pending_;
};

// Creates the program, sampler and uniform buffer in the current GL context.
// `srgb_target`: whether the window's target encodes writes to sRGB.
std::unique_ptr<VideoResources> install_video_renderer(bool srgb_target);

// Uploads a new picture (textures re-created only on a size or format
// change) and writes the uniforms. A picture whose planes are smaller than
// its size says is not uploaded.
void video_prepare(VideoResources& res, const VideoPaintCallback& cb);

// Draws into the current viewport; nothing before the first picture.
void video_paint(VideoResources& res);

// Adds the picture's paint to `list` for the rectangle [min, max) (points).
void add_video_paint(ImDrawList* list, VideoResources& res, ImVec2 min, ImVec2 max, VideoPaintCallback cb);

}  // namespace vt::app
