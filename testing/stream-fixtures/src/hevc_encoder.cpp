/*
 * Wraps libavcodec's libx265 encoder and its HEVC decoder for tests. HevcEncoder::open checks the
 * options and configures x265 so that each picture sent yields its packet at once: no B-frames, no
 * lookahead, the zero-latency tune, and parameter sets repeated with keyframes. encode then splits
 * that packet's Annex B stream into parameter sets and picture NAL units. encode_pictures drives
 * one encoder over the still card or the moving pattern. ReferenceDecoder goes the other way,
 * taking one access unit in and giving one Picture out, with rows copied out of libavcodec's
 * padded buffers.
 */
#include "vt/stream_fixtures/hevc_encoder.h"

#include <fmt/core.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace vt::fixtures {
namespace {

// Turns a libav error code into text for the messages returned through std::unexpected.
std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// The libav free functions take the pointer's address and null it, so each deleter passes the
// address of its own parameter copy.
struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// In HEVC, NAL types 32 to 34 are VPS, SPS and PPS, and 16 to 23 is the IRAP range, which includes
// the IDR and CRA pictures.
bool is_parameter_set(int type) { return type >= 32 && type <= 34; }
bool is_irap(int type) { return type >= 16 && type <= 23; }
constexpr int kAccessUnitDelimiter = 35;

// Copies width bytes per row between buffers with different strides: packed Picture rows, whose
// stride is the width, and libav's rows, whose linesize may be larger.
void copy_plane(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width, int height) {
  for (int row = 0; row < height; ++row) {
    std::memcpy(dst + static_cast<std::ptrdiff_t>(row) * dst_stride, src + static_cast<std::ptrdiff_t>(row) * src_stride,
                static_cast<std::size_t>(width));
  }
}

}  // namespace

// frames counts successful encodes. It is both the pts of the next frame and the frame_index of
// the next access unit.
struct HevcEncoder::State {
  EncoderOptions options;
  CodecContextPtr ctx;
  PacketPtr packet;
  uint64_t frames = 0;
};

HevcEncoder::HevcEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
HevcEncoder::HevcEncoder(HevcEncoder&&) noexcept = default;
HevcEncoder& HevcEncoder::operator=(HevcEncoder&&) noexcept = default;
HevcEncoder::~HevcEncoder() = default;

const EncoderOptions& HevcEncoder::options() const { return state_->options; }
uint64_t HevcEncoder::frames_encoded() const { return state_->frames; }

std::expected<HevcEncoder, std::string> HevcEncoder::open(const EncoderOptions& o) {
  // A keyframe_interval of 0 is allowed and means no fixed interval.
  if (o.width <= 0 || o.height <= 0 || o.fps <= 0 || o.keyframe_interval < 0) {
    return std::unexpected("invalid encoder options");
  }
  // 4:2:0 halves the chroma in both directions, so both dimensions must be even.
  if (o.chroma == Chroma::Yuv420 && (o.width % 2 != 0 || o.height % 2 != 0)) {
    return std::unexpected("4:2:0 needs an even picture size");
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  if (!codec) return std::unexpected("libavcodec has no libx265 encoder");

  auto state = std::make_unique<State>();
  state->options = o;
  state->ctx.reset(avcodec_alloc_context3(codec));
  state->packet.reset(av_packet_alloc());
  if (!state->ctx || !state->packet) return std::unexpected("out of memory");
  AVCodecContext* c = state->ctx.get();
  c->width = o.width;
  c->height = o.height;
  c->pix_fmt = o.chroma == Chroma::Yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, o.fps};
  c->framerate = AVRational{o.fps, 1};
  c->max_b_frames = 0;
  // When there is no interval, -1 asks for no periodic keyframes.
  c->gop_size = o.keyframe_interval > 0 ? o.keyframe_interval : -1;
  // Limited-range BT.709, the same colour model that Picture uses.
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  // The maximum rate equals the target. For example, 20000 kbps gives a bit_rate of 20,000,000 and
  // a 5,000,000-bit buffer.
  if (o.kbps > 0) {
    c->bit_rate = static_cast<int64_t>(o.kbps) * 1000;
    c->rc_max_rate = c->bit_rate;
    // About a quarter second of buffer: low delay without starving keyframes.
    c->rc_buffer_size = static_cast<int>(c->bit_rate / 4);
  }

  // No B-frames, no lookahead and no scene cuts, so each picture comes out when sent. Closed GOPs
  // and repeated headers make every keyframe decodable on its own. annexb=1 produces the start
  // codes that split_annex_b cuts on.
  std::string params = fmt::format(
      "log-level=error:info=0:repeat-headers=1:aud=0:annexb=1:open-gop=0:scenecut=0:bframes=0:rc-lookahead=0:"
      "frame-threads=1:keyint={}",
      o.keyframe_interval > 0 ? o.keyframe_interval : -1);
  // Setting min-keyint equal to keyint fixes the distance between keyframes.
  if (o.keyframe_interval > 0) params += fmt::format(":min-keyint={}", o.keyframe_interval);
  // A threads value of 1 turns off x265's thread pools, values above 1 size them, and 0 leaves
  // x265 its own choice.
  if (o.threads == 1) {
    params += ":pools=none";
  } else if (o.threads > 1) {
    params += fmt::format(":pools={}", o.threads);
  }
  int err = 0;
  // The calls are chained, so err holds the first refusal and no later option is set after one
  // fails.
  if ((err = av_opt_set(c->priv_data, "preset", o.preset.c_str(), 0)) < 0 ||
      (err = av_opt_set(c->priv_data, "tune", "zerolatency", 0)) < 0 ||
      (err = av_opt_set_int(c->priv_data, "forced-idr", 1, 0)) < 0 ||
      (err = av_opt_set(c->priv_data, "x265-params", params.c_str(), 0)) < 0) {
    return std::unexpected(fmt::format("libx265 option refused: {}", av_error_text(err)));
  }
  // Without a bit rate, quality is a fixed qp when qp is 0 or more, and crf otherwise. With kbps
  // above 0, neither is set.
  if (o.kbps == 0 && o.qp >= 0) {
    if ((err = av_opt_set_int(c->priv_data, "qp", o.qp, 0)) < 0) {
      return std::unexpected(fmt::format("libx265 qp refused: {}", av_error_text(err)));
    }
  } else if (o.kbps == 0 && (err = av_opt_set_double(c->priv_data, "crf", o.crf, 0)) < 0) {
    return std::unexpected(fmt::format("libx265 crf refused: {}", av_error_text(err)));
  }
  if ((err = avcodec_open2(c, codec, nullptr)) < 0) {
    return std::unexpected(fmt::format("libx265 did not open: {}", av_error_text(err)));
  }
  return HevcEncoder(std::move(state));
}

std::expected<AccessUnit, std::string> HevcEncoder::encode(const Picture& picture, bool force_keyframe) {
  State& s = *state_;
  const EncoderOptions& o = s.options;
  // Plane lengths are taken to match width, height and chroma; only those three fields are
  // checked.
  if (picture.width != o.width || picture.height != o.height || picture.chroma != o.chroma) {
    return std::unexpected("picture does not match the encoder's size or chroma format");
  }
  FramePtr frame(av_frame_alloc());
  if (!frame) return std::unexpected("out of memory");
  frame->format = s.ctx->pix_fmt;
  frame->width = o.width;
  frame->height = o.height;
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_BT709;
  // An alignment of 0 lets libav choose, so linesize can exceed the width; this is why rows go
  // through copy_plane.
  if (int err = av_frame_get_buffer(frame.get(), 0); err < 0) {
    return std::unexpected(fmt::format("no frame buffer: {}", av_error_text(err)));
  }
  copy_plane(frame->data[0], frame->linesize[0], picture.y.data(), picture.width, picture.width, picture.height);
  copy_plane(frame->data[1], frame->linesize[1], picture.cb.data(), picture.chroma_width(), picture.chroma_width(),
             picture.chroma_height());
  copy_plane(frame->data[2], frame->linesize[2], picture.cr.data(), picture.chroma_width(), picture.chroma_width(),
             picture.chroma_height());
  // With time_base 1/fps, the pts advances one tick per picture.
  frame->pts = static_cast<int64_t>(s.frames);
  frame->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

  if (int err = avcodec_send_frame(s.ctx.get(), frame.get()); err < 0) {
    return std::unexpected(fmt::format("encoder refused the picture: {}", av_error_text(err)));
  }
  // There is exactly one receive per send. If the packet is not ready yet (EAGAIN), the call
  // reports an error instead of waiting for later pictures.
  const int err = avcodec_receive_packet(s.ctx.get(), s.packet.get());
  if (err == AVERROR(EAGAIN)) return std::unexpected("encoder held the picture back (not a low-latency setup)");
  if (err < 0) return std::unexpected(fmt::format("encoder failed: {}", av_error_text(err)));

  AccessUnit au;
  // The index is read before the increment, so the first access unit has index 0.
  au.frame_index = s.frames++;
  // Delimiters are dropped and any IRAP NAL marks a keyframe. Parameter sets are kept apart so
  // that body() and annex_b() can place them first.
  for (auto& nal : split_annex_b(std::span<const uint8_t>(s.packet->data, static_cast<std::size_t>(s.packet->size)))) {
    const int type = hevc_nal_type(nal);
    if (type == kAccessUnitDelimiter) continue;
    if (is_irap(type)) au.keyframe = true;
    (is_parameter_set(type) ? au.parameter_sets : au.nal_units).push_back(std::move(nal));
  }
  // Releases the packet's data before the next receive reuses it.
  av_packet_unref(s.packet.get());
  return au;
}

std::expected<std::vector<AccessUnit>, std::string> encode_pictures(const EncoderOptions& options, int frames,
                                                                    bool still) {
  auto encoder = HevcEncoder::open(options);
  if (!encoder) return std::unexpected(encoder.error());
  std::vector<AccessUnit> out;
  // The card is made once for the still case; otherwise frame i shows moving_picture(i).
  const Picture card = still ? still_picture(options.width, options.height, options.chroma) : Picture{};
  for (int i = 0; i < frames; ++i) {
    auto au = encoder->encode(still ? card
                                    : moving_picture(options.width, options.height, options.chroma,
                                                     static_cast<uint64_t>(i)));
    if (!au) return std::unexpected(au.error());
    out.push_back(std::move(*au));
  }
  return out;
}

struct ReferenceDecoder::State {
  CodecContextPtr ctx;
  PacketPtr packet;
  FramePtr frame;
};

ReferenceDecoder::ReferenceDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReferenceDecoder::ReferenceDecoder(ReferenceDecoder&&) noexcept = default;
ReferenceDecoder& ReferenceDecoder::operator=(ReferenceDecoder&&) noexcept = default;
ReferenceDecoder::~ReferenceDecoder() = default;

std::expected<ReferenceDecoder, std::string> ReferenceDecoder::open() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) return std::unexpected("libavcodec has no HEVC decoder");
  auto state = std::make_unique<State>();
  state->ctx.reset(avcodec_alloc_context3(codec));
  state->packet.reset(av_packet_alloc());
  state->frame.reset(av_frame_alloc());
  if (!state->ctx || !state->packet || !state->frame) return std::unexpected("out of memory");
  // A single thread means each access unit's picture is available from the same decode call.
  state->ctx->thread_count = 1;  // frame threads would hold pictures back
  if (int err = avcodec_open2(state->ctx.get(), codec, nullptr); err < 0) {
    return std::unexpected(fmt::format("HEVC decoder did not open: {}", av_error_text(err)));
  }
  return ReferenceDecoder(std::move(state));
}

std::expected<Picture, std::string> ReferenceDecoder::decode(std::span<const uint8_t> annex_b) {
  State& s = *state_;
  // The packet is allocated at exactly the size of the input, and an empty input gives an empty
  // packet.
  if (av_new_packet(s.packet.get(), static_cast<int>(annex_b.size())) < 0) return std::unexpected("out of memory");
  if (!annex_b.empty()) std::memcpy(s.packet->data, annex_b.data(), annex_b.size());
  const int sent = avcodec_send_packet(s.ctx.get(), s.packet.get());
  // The packet is released right after sending, before any early return, so the next decode starts
  // from an empty packet.
  av_packet_unref(s.packet.get());
  if (sent < 0) return std::unexpected(fmt::format("decoder refused the access unit: {}", av_error_text(sent)));
  const int err = avcodec_receive_frame(s.ctx.get(), s.frame.get());
  // If no picture comes out for this access unit, that is returned as an error.
  if (err == AVERROR(EAGAIN)) return std::unexpected("no picture from this access unit");
  if (err < 0) return std::unexpected(fmt::format("decoding failed: {}", av_error_text(err)));

  const AVFrame& f = *s.frame;
  Chroma chroma{};
  // Only the two planar layouts that Picture can hold are accepted; for any other, the frame is
  // released and an error returned.
  if (f.format == AV_PIX_FMT_YUV420P) {
    chroma = Chroma::Yuv420;
  } else if (f.format == AV_PIX_FMT_YUV444P) {
    chroma = Chroma::Yuv444;
  } else {
    av_frame_unref(s.frame.get());
    return std::unexpected(fmt::format("unexpected pixel format {}", f.format));
  }
  // blank_picture sizes the planes, then the rows are copied in with libav's padding dropped.
  Picture p = blank_picture(f.width, f.height, chroma);
  copy_plane(p.y.data(), p.width, f.data[0], f.linesize[0], p.width, p.height);
  copy_plane(p.cb.data(), p.chroma_width(), f.data[1], f.linesize[1], p.chroma_width(), p.chroma_height());
  copy_plane(p.cr.data(), p.chroma_width(), f.data[2], f.linesize[2], p.chroma_width(), p.chroma_height());
  // Releases the frame's buffers so the next receive can fill it.
  av_frame_unref(s.frame.get());
  return p;
}

}  // namespace vt::fixtures

// libx265 3.5 loses a few small blocks per encoder it opens and closes (its
// parameter strings and frame filter buffers, freed by nobody). Every program
// that uses the encoder links this file, so the leak checker of the sanitizer
// builds is told here, once, to ignore allocations made inside libx265.
// Weak, so that a program with rules of its own (the GUI tests') keeps
// those; they name libx265 too.
#if defined(__SANITIZE_ADDRESS__)
#define VT_FIXTURES_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_FIXTURES_ASAN 1
#endif
#endif
#ifdef VT_FIXTURES_ASAN
// Being weak, this is replaced by any strong definition elsewhere in the program. The rule tells
// LeakSanitizer to skip leaks whose stacks pass through libx265.so.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
