/*
 * Checks that found_line turns one discovered directory row into a single terminal line: the
 * quoted name, a kind, then the stream endpoint, VNC port, platform and Tailscale address. Each
 * missing value shows as an em dash or "not said", and quotes, newlines and control or
 * bidirectional characters in network-supplied text are escaped.
 */
#include "headless/probe_mode.h"

#include <gtest/gtest.h>

namespace vt::discovery {
namespace {

TEST(ProbeMode, FoundLineKinds) {
  using vt::store::DirectoryRow;
  using vt::store::HostPlatform;
  DirectoryRow pc;
  pc.name = "Work PC";
  pc.has_selka = true;
  pc.platform = HostPlatform::Windows;
  pc.selka_endpoint = "192.168.1.7:5960";
  pc.tailnet_address = "100.64.1.2";
  pc.has_vnc = true;
  pc.vnc_port = 5901;
  EXPECT_EQ(found_line(pc),
            "found: \"Work PC\" \u2014 PC with Vantrel; stream 192.168.1.7:5960; VNC 5901; platform windows; "
            "Tailscale 100.64.1.2");
  DirectoryRow mac;
  // The quote and newline come out backslash-escaped inside the quotes; with no platform set, a
  // row with Vantrel is still called a Mac.
  mac.name = "Mini \"2\"\n";
  mac.has_selka = true;
  EXPECT_EQ(found_line(mac),
            "found: \"Mini \\\"2\\\"\\n\" \u2014 Mac with Vantrel; stream \u2014; VNC \u2014; platform not said; Tailscale \u2014");
  // Names, endpoints and addresses come from the network: no control or
  // bidirectional formatting character of theirs reaches the terminal.
  DirectoryRow hostile;
  hostile.name = "Mac\xC2\x9B" "2J\u202e";
  hostile.has_selka = true;
  hostile.selka_endpoint = "evil\x1B]0;x\x07:5960";
  hostile.tailnet_address = "100.64.0.1\xC2\x85";
  EXPECT_EQ(found_line(hostile),
            "found: \"Mac\\u{9b}2J\\u{202e}\" \u2014 Mac with Vantrel; stream evil\\u{1b}]0;x\\u{7}:5960; VNC \u2014; "
            "platform not said; Tailscale 100.64.0.1\\u{85}");
  DirectoryRow sharing;
  sharing.name = "iMac";
  sharing.has_vnc = true;
  // No vnc_port is set here, yet the line shows VNC 5900.
  sharing.likely_mac = true;
  EXPECT_EQ(found_line(sharing),
            "found: \"iMac\" \u2014 Mac (Screen Sharing); stream \u2014; VNC 5900; platform not said; Tailscale \u2014");
  // Without the Mac hint, the same VNC-only row reads as a plain VNC server.
  sharing.likely_mac = false;
  EXPECT_NE(found_line(sharing).find("\u2014 VNC server;"), std::string::npos);
}

}  // namespace
}  // namespace vt::discovery
