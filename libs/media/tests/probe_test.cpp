// The decoder probe: lists by choice, usability, and when 4:4:4 may be asked.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "support/fake_shim.h"
#include "vt/media/ffmpeg_shim.h"
#include "vt/media/probe.h"

namespace vt::media {
namespace {

using testing::FakeShim;
using testing::FakeShimScope;
using B = HwBackend;

TEST(DecoderProbeHere, ThisMachineFallsBackToSoftware) {
  // The platform's hardware back ends: Windows has no VA-API.
#ifdef _WIN32
  const std::vector<B> hardware = {B::D3d11va, B::Cuda};
#else
  const std::vector<B> hardware = {B::D3d11va, B::Cuda, B::Vaapi};
#endif
  // No D3D11VA, CUDA device or VA-API device here: every hardware entry fails to open.
  auto autoprobe = probe_decoders(DecoderChoice::Auto, false);
  std::vector<B> with_software = hardware;
  with_software.push_back(B::Software);
  EXPECT_EQ(autoprobe.backends, with_software);
  EXPECT_EQ(default_backends(), with_software);
  EXPECT_TRUE(autoprobe.usable);
  EXPECT_FALSE(autoprobe.four44);

  auto hw = probe_decoders(DecoderChoice::Hardware, false);
  EXPECT_EQ(hw.backends, hardware);
  EXPECT_FALSE(hw.usable);
  EXPECT_FALSE(hw.four44);

  auto sw = probe_decoders(DecoderChoice::Software, false);
  EXPECT_EQ(sw.backends, std::vector<B>{B::Software});
  EXPECT_TRUE(sw.usable);
  EXPECT_FALSE(sw.four44);
}

#ifdef _WIN32
// The Windows FFmpeg has both Windows back ends of the default list built in:
// D3D11VA, and NVDEC, which loads NVIDIA's driver (nvcuda.dll) only when a
// decoder asks for it. Without the driver (Wine, a PC without an NVIDIA card)
// an NVDEC decoder does not open, 4:4:4 is not asked for and the default list
// falls to software.
TEST(DecoderProbeHere, WindowsBuildHasNvdecAndFallsToSoftwareWithoutTheDriver) {
  EXPECT_TRUE(hw_backend_available(B::D3d11va));
  EXPECT_TRUE(hw_backend_available(B::Cuda));
  EXPECT_EQ(display_name(B::Cuda), "NVDEC");
  EXPECT_FALSE(try_open_decoder({B::Cuda}));
  auto probe = probe_decoders(DecoderChoice::Auto, false);
  EXPECT_TRUE(probe.usable);
  EXPECT_FALSE(probe.four44);
}
#endif

// The probe asks FFmpeg for devices this PC lacks (CUDA without NVIDIA's
// library): FFmpeg's complaint about it stays quiet, while FFmpeg's real
// errors still reach standard error as our diagnostics.
TEST(DecoderProbeHere, FfmpegLogGoesThroughOursAndAMissingDeviceIsQuiet) {
  ffmpeg_set_log_level(16);
  ::testing::internal::CaptureStderr();
  auto probe = probe_decoders(DecoderChoice::Hardware, false);
  av_log(nullptr, AV_LOG_ERROR, "a damaged stream\n");
  av_log(nullptr, AV_LOG_WARNING, "below the level\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(probe.usable);
  EXPECT_EQ(err.find("libcuda"), std::string::npos) << err;
  EXPECT_EQ(err.find("nvcuda"), std::string::npos) << err;
  EXPECT_EQ(err.find("AVHWDeviceContext"), std::string::npos) << err;
  EXPECT_EQ(err.find("below the level"), std::string::npos) << err;
  EXPECT_NE(err.find("Vantrel: a damaged stream\n"), std::string::npos) << err;
}

TEST(DecoderProbeScripted, FourFourFourNeedsAnOpeningCudaOrVideoToolbox) {
  struct Row {
    const char* what;
    std::map<std::string, testing::FakeBackend> backends;
    DecoderChoice choice;
    bool no444;
    bool usable, four44;
  };
  const std::vector<Row> rows = {
      {"cuda opens", {{"cuda", {}}, {"", {}}}, DecoderChoice::Auto, false, true, true},
      {"cuda opens, hardware only", {{"cuda", {}}}, DecoderChoice::Hardware, false, true, true},
      {"--420 wins", {{"cuda", {}}, {"", {}}}, DecoderChoice::Auto, true, true, false},
      {"d3d11va alone never", {{"d3d11va", {}}, {"", {}}}, DecoderChoice::Auto, false, true, false},
      {"vaapi alone never", {{"vaapi", {}}, {"", {}}}, DecoderChoice::Auto, false, true, false},
      {"cuda known but not built", {{"cuda", {.available = false}}, {"", {}}}, DecoderChoice::Auto, false, true,
       false},
      {"software never asks", {{"cuda", {}}, {"", {}}}, DecoderChoice::Software, false, true, false},
      {"nothing opens", {{"cuda", {.open_code = kShimUnsupported}}}, DecoderChoice::Hardware, false, false, false},
  };
  for (const auto& row : rows) {
    FakeShim shim;
    shim.backends = row.backends;
    FakeShimScope scope(shim);
    auto p = probe_decoders(row.choice, row.no444, &testing::fake_shim_api());
    EXPECT_EQ(p.usable, row.usable) << row.what;
    EXPECT_EQ(p.four44, row.four44) << row.what;
    EXPECT_EQ(shim.freed, static_cast<int>(shim.opened.size())) << row.what << ": every probe decoder is freed";
  }
}

}  // namespace
}  // namespace vt::media
