/*
 * Checks the exact bytes that each client-to-server message writer appends to a Bytes buffer. The
 * buffer is cleared between messages. The checks include how values too large for their field are
 * cut down.
 */
#include "vt/rfb/messages.h"

#include <gtest/gtest.h>

namespace vt::rfb {
namespace {

TEST(ClientMessages, ExactBytes) {
  Bytes b;
  put_set_pixel_format(b, pixel_format(false));
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}));
  b.clear();
  put_set_pixel_format(b, pixel_format(true));
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0}));
  b.clear();
  std::vector<int32_t> enc = {6, -239};
  put_set_encodings(b, enc);
  EXPECT_EQ(b, (Bytes{2, 0, 0, 2, 0, 0, 0, 6, 0xFF, 0xFF, 0xFF, 0x11}));
  b.clear();
  // The width 70000 does not fit its 16-bit field and comes out as 0xFFFF. The other fields pass
  // through big-endian.
  put_update_request(b, true, 1, 2, 70000, 0x1234);
  EXPECT_EQ(b, (Bytes{3, 1, 0, 1, 0, 2, 0xFF, 0xFF, 0x12, 0x34}));
  b.clear();
  put_key_event(b, 0xFF0D, true);
  EXPECT_EQ(b, (Bytes{4, 1, 0, 0, 0, 0, 0xFF, 0x0D}));
  b.clear();
  put_pointer_event(b, 0x18, 1079, 3);
  EXPECT_EQ(b, (Bytes{5, 0x18, 0x04, 0x37, 0, 3}));
  b.clear();
  // é is written as its Latin-1 byte 0xE9, and €, which Latin-1 lacks, is written as '?'.
  put_client_cut_text(b, "\u00e9\u20ac");
  EXPECT_EQ(b, (Bytes{6, 0, 0, 0, 0, 0, 0, 2, 0xE9, 0x3F}));
  b.clear();
  put_enable_continuous_updates(b, 0, 0, 1920, 1080);
  EXPECT_EQ(b, (Bytes{150, 1, 0, 0, 0, 0, 0x07, 0x80, 0x04, 0x38}));
  b.clear();
  Bytes payload(70);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  // A 70-byte payload comes out as 64 bytes with length byte 64, so the last byte written is
  // payload[63].
  put_client_fence(b, 7, payload);
  ASSERT_EQ(b.size(), 9u + 64u);
  EXPECT_EQ((Bytes(b.begin(), b.begin() + 9)), (Bytes{248, 0, 0, 0, 0, 0, 0, 7, 64}));
  EXPECT_EQ(b.back(), 63);
}

TEST(ClientMessages, SetEncodingsCapsTheCount) {
  std::vector<int32_t> many(70000, 0);
  Bytes b;
  put_set_encodings(b, many);
  // 70000 encodings are cut to 65535: a 4-byte header whose count field is 0xFFFF, then 4 bytes
  // each.
  EXPECT_EQ(b.size(), 4u + 4u * 65535u);
  EXPECT_EQ(b[2], 0xFF);
  EXPECT_EQ(b[3], 0xFF);
}

}  // namespace
}  // namespace vt::rfb
