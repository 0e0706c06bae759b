// A real PNG cursor image (made by ffmpeg at test time) sent as `CursorChunk`
// messages through the wire encoding, shuffled and repeated, joined bit-exactly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "vt/client/cursor_assembler.h"
#include "vt/proto/messages.h"

using namespace vt;

namespace {

// Runs ffmpeg to write a one-frame RGBA test pattern into a private temporary directory; returns
// empty bytes if the directory or the command fails, which the test's size check catches.
proto::Bytes make_png(int size) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/vt-cursor-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  const fs::path file = fs::path(tmpl) / "cursor.png";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" +
                          std::to_string(size) + "x" + std::to_string(size) + " -frames:v 1 -pix_fmt rgba '" +
                          file.string() + "'";
  proto::Bytes png;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(file, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  // The directory is removed whether or not ffmpeg succeeded; the error_code overload keeps a
  // removal failure from throwing.
  fs::remove_all(tmpl, ec);
  return png;
}

}  // namespace

TEST(CursorImage, JoinsAPngSentInChunksOverTheWire) {
  const auto png = make_png(96);
  ASSERT_GT(png.size(), 2000u) << "ffmpeg made no PNG";
  ASSERT_LE(png.size(), 66'000u);
  // Chunk count rounds up, e.g. 2500 bytes gives (2500 + 999) / 1000 = 3 chunks; the 66,000-byte
  // cap keeps the count within a uint8_t.
  const uint8_t count = static_cast<uint8_t>((png.size() + 999) / 1000);

  std::vector<proto::Bytes> datagrams;
  for (uint8_t i = 0; i < count; ++i) {
    proto::CursorChunk c{0xC0FFEE01, 5, 9, i, count, {}};
    // The last chunk is cut short at the PNG's end by the `min`.
    const std::size_t from = std::size_t{i} * 1000;
    c.data.assign(png.begin() + static_cast<std::ptrdiff_t>(from),
                  png.begin() + static_cast<std::ptrdiff_t>(std::min(png.size(), from + 1000)));
    datagrams.push_back(proto::encode_message(proto::ControlMessage{c}));
  }
  std::mt19937 rng(11);
  std::shuffle(datagrams.begin(), datagrams.end(), rng);
  // Repeats the first shuffled datagram right after itself.
  datagrams.insert(datagrams.begin() + 1, datagrams.front());  // a duplicate

  client::CursorAssembler cursors;
  EXPECT_TRUE(cursors.cursor_request_allowed(0xC0FFEE01, std::chrono::seconds(1)));
  std::optional<client::CursorImage> image;
  for (const auto& d : datagrams) {
    auto m = proto::decode_message(d);
    ASSERT_TRUE(m);
    const auto& c = std::get<proto::CursorChunk>(*m);
    // Checked before each insert, so the image may complete only on the final datagram.
    ASSERT_FALSE(image) << "completed before every chunk arrived";
    image = cursors.insert_chunk(c.cursor_id, c.hotspot_x, c.hotspot_y, c.index, c.count, c.data);
  }
  ASSERT_TRUE(image);
  EXPECT_EQ(image->png, png);
  EXPECT_EQ(image->hotspot_x, 5);
  EXPECT_EQ(image->hotspot_y, 9);
  // Once an id is delivered, requests for it are refused even after the pacing interval has
  // passed.
  EXPECT_FALSE(cursors.cursor_request_allowed(0xC0FFEE01, std::chrono::seconds(5)));
}
