#pragma once
// The headless VNC test ("--headless --vnc HOST[:PORT]"): one VNC session
// without a window for a fixed time, with a console line per event, optional
// input and clipboard checks, the framebuffer saved as PNG and compared with a
// reference picture or the built-in test pattern. Exit code 0 when every
// requested check passed, else 1. All output is English, on standard output.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "command_line/options.h"
#include "headless/console_text.h"
#include "headless/picture.h"
#include "vt/rfb/error.h"
#include "vt/rfb/framebuffer.h"

namespace vt::app {

int run_headless_vnc(const Options& options);
// The same, writing its lines to `out`.
int run_vnc_probe(const Options& options, std::FILE* out);

// "Password" or "UsernameAndPassword".
std::string_view credential_kind_name(rfb::CredentialKind kind);

// The test pattern of a W x H screen: 24 x 24 tiles of six colours in the
// upper half, gradients in the lower half, opaque.
RgbaPicture vnc_test_pattern(uint64_t width, uint64_t height);

// The framebuffer as an RGBA picture (R, G, B, A), or none without one.
std::optional<RgbaPicture> framebuffer_picture(const rfb::SharedFramebuffer& framebuffer);

// Where the framebuffer goes without "--save": "vantrel-vnc.png" in the
// temporary folder (TMPDIR when set).
std::filesystem::path default_vnc_picture_path();

}  // namespace vt::app
