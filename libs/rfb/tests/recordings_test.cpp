// Streams recorded from TigerVNC Xvnc and x11vnc (testing/fixtures/rfb, made
// by its record.py) decode to the screen the server showed, however the
// stream is cut into feeds.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "support/session_support.h"

namespace vt::rfb {
namespace {

using testing::Bytes;
using testing::Outcome;

// Fixture directory under the source tree; VT_SOURCE_DIR comes from the build.
const std::string kDir = std::string(VT_SOURCE_DIR) + "/testing/fixtures/rfb/";

// A missing or unreadable file records a test failure and yields empty Bytes, so the comparison
// that uses it fails instead of the program stopping.
Bytes read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One manifest entry with its files loaded: the server-to-client stream, the expected screen as
// packed 3-byte RGB, and the cursor when the manifest names one.
struct Recording {
  std::string name;
  bool sixteen_bit = false;
  uint32_t width = 0, height = 0;
  uint64_t updates = 0;
  std::vector<int32_t> encodings_seen;
  Bytes stream;
  Bytes expected_rgb;
  std::optional<RfbCursor> cursor;
};

// Reads each entry of manifest.json and loads its files. Any pixel_format other than "rgb565" is
// treated as 32-bit.
std::vector<Recording> recordings() {
  std::ifstream f(kDir + "manifest.json");
  auto manifest = nlohmann::json::parse(f);
  std::vector<Recording> out;
  for (const auto& r : manifest["recordings"]) {
    Recording rec;
    rec.name = r["name"];
    rec.sixteen_bit = r["pixel_format"] == "rgb565";
    rec.width = r["width"];
    rec.height = r["height"];
    rec.updates = r["updates"];
    rec.encodings_seen = r["encodings_seen"].get<std::vector<int32_t>>();
    rec.stream = read_all(kDir + rec.name + ".s2c");
    rec.expected_rgb = read_all(kDir + r["expected_rgb"].get<std::string>());
    if (r.contains("cursor")) {
      const auto& c = r["cursor"];
      // Cursor pixels come from the file named by cursor_rgba, while size and hotspot come from
      // the nested cursor object.
      rec.cursor = RfbCursor{read_all(kDir + r["cursor_rgba"].get<std::string>()), c["width"], c["height"],
                             c["hotspot_x"], c["hotspot_y"]};
    }
    out.push_back(std::move(rec));
  }
  return out;
}

const Recording& find(const std::vector<Recording>& all, std::string_view name) {
  for (const auto& r : all)
    if (r.name == name) return r;
  // On a miss the failure is recorded and the first recording is returned, so the caller can still
  // go on.
  ADD_FAILURE() << "no recording " << name;
  return all.front();
}

// Each pixel is taken as 0x00RRGGBB: the three low bytes become R, G, B in that order, and the top
// byte is dropped.
Bytes rgb_of(const Outcome& o) {
  Bytes rgb;
  rgb.reserve(o.pixels.size() * 3);
  for (uint32_t p : o.pixels) {
    rgb.push_back(static_cast<uint8_t>(p >> 16));
    rgb.push_back(static_cast<uint8_t>(p >> 8));
    rgb.push_back(static_cast<uint8_t>(p));
  }
  return rgb;
}

// The first differing pixel, for a readable failure.
std::string first_difference(const Bytes& got, const Bytes& want, uint32_t width) {
  // Steps three bytes per pixel, and i / 3 is the pixel index. With width 100, the bytes at i = 3
  // * 205 name pixel (5,2).
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); i += 3) {
    if (got[i] != want[i] || got[i + 1] != want[i + 1] || got[i + 2] != want[i + 2])
      return "pixel (" + std::to_string(i / 3 % width) + "," + std::to_string(i / 3 / width) + ")";
  }
  // Equal prefixes of different lengths report "sizes differ", and fully equal inputs report
  // "none".
  return got.size() == want.size() ? "none" : "sizes differ";
}

Outcome decode(const Recording& r, std::size_t chunk = 0) {
  return testing::run(testing::settings("", "", r.sixteen_bit), r.stream, chunk);
}

TEST(Recordings, DecodeToTheServersScreen) {
  auto all = recordings();
  // At least 15 recordings must load, so a manifest that lost entries fails here.
  ASSERT_GE(all.size(), 15u);
  for (const Recording& r : all) {
    SCOPED_TRACE(r.name);
    // A separate session is fed the whole stream, so its encodings seen can be taken and compared
    // with the manifest.
    RfbSession s(testing::settings("", "", r.sixteen_bit));
    auto fed = s.feed(r.stream);
    ASSERT_TRUE(fed) << fed.error().text();
    Outcome o = decode(r);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(o.state, RfbState::MessageType);
    EXPECT_EQ(o.width, r.width);
    EXPECT_EQ(o.height, r.height);
    EXPECT_EQ(o.updates, r.updates);
    Bytes rgb = rgb_of(o);
    EXPECT_TRUE(rgb == r.expected_rgb) << "first difference at " << first_difference(rgb, r.expected_rgb, r.width);
    EXPECT_EQ(s.take_encodings_seen(), r.encodings_seen);
    if (r.cursor) {
      std::optional<RfbCursor> last;
      for (const auto& e : o.events)
        if (auto c = e.get_if<RfbSessionEvent::Cursor>()) last = c->cursor;
      ASSERT_TRUE(last);
      EXPECT_EQ(last->width, r.cursor->width);
      EXPECT_EQ(last->height, r.cursor->height);
      EXPECT_EQ(last->hotspot_x, r.cursor->hotspot_x);
      EXPECT_EQ(last->hotspot_y, r.cursor->hotspot_y);
      // Pixels outside the mask are fully transparent, all four bytes 0 (the
      // fixture keeps the server's colour there, with alpha 0).
      Bytes want = r.cursor->pixels;
      // Stepping four bytes at a time, the test i + 3 < size keeps the alpha read in range even if
      // the file length is not a multiple of four.
      for (std::size_t i = 0; i + 3 < want.size(); i += 4)
        if (want[i + 3] == 0) std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(i), 4, 0);
      EXPECT_TRUE(last->pixels == want);
    }
  }
}

TEST(Recordings, SameResultInAnyChunking) {
  auto all = recordings();
  // A fixed seed makes the random cuts the same on every run, so a failure can be repeated.
  std::mt19937 rng(99);
  for (const Recording& r : all) {
    SCOPED_TRACE(r.name);
    Outcome whole = decode(r);
    // Each fixed chunk size must give an Outcome equal to the unsplit decode.
    for (std::size_t chunk : {1, 3, 16, 1000}) EXPECT_EQ(decode(r, chunk), whole) << chunk;
    std::vector<std::size_t> cuts;  // random cuts, some very close together
    // Gaps of 1 to 700 bytes, so some cuts land only one byte apart. The first cut is at position
    // 0.
    for (std::size_t pos = 0; pos < r.stream.size(); pos += 1 + rng() % 700) cuts.push_back(pos);
    EXPECT_EQ(testing::run_split(testing::settings("", "", r.sixteen_bit), r.stream, cuts), whole);
  }
}

TEST(Recordings, SplitAtEveryByte) {
  auto all = recordings();
  for (const char* name : {"xvnc38-rre16", "x11vnc37-zlib16", "xvnc38-zrle16", "xvnc38-hextile16"}) {
    const Recording& r = find(all, name);
    SCOPED_TRACE(r.name);
    Outcome whole = decode(r);
    // Each split point from 1 to size - 1, so both parts are non-empty and every boundary inside
    // every message is tried.
    for (std::size_t cut = 1; cut < r.stream.size(); ++cut) {
      Outcome o = testing::run_split(testing::settings("", "", r.sixteen_bit), r.stream, {cut});
      ASSERT_EQ(o, whole) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace vt::rfb
