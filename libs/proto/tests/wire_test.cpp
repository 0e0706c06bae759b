/*
 * Checks that values written with WireWriter read back in order through WireReader, and that a
 * read longer than the bytes left fails without moving the offset.
 */
#include "vt/proto/wire.h"

#include <gtest/gtest.h>

using vt::proto::WireReader;
using vt::proto::WireWriter;

TEST(WireReader, ShortReadsReturnNothingAndDoNotMove) {
  WireWriter w;
  w.put_u8(0xAB).put_u16(0x0102).put_u32(0x03040506).put_u64(0x0708090A0B0C0D0EULL);
  auto bytes = w.take();
  ASSERT_EQ(bytes.size(), 15u);
  WireReader r(bytes);
  EXPECT_EQ(r.read_u8(), 0xAB);
  EXPECT_EQ(r.read_u16(), 0x0102);
  EXPECT_EQ(r.read_u32(), 0x03040506u);
  // The u8, u16 and u32 take 1+2+4 = 7 bytes, so a reader starting at offset 7 begins at the u64.
  WireReader tail(bytes, 7);
  EXPECT_EQ(tail.read_u64(), 0x0708090A0B0C0D0EULL);
  EXPECT_EQ(tail.remaining(), 0u);
  EXPECT_FALSE(tail.read_u8());
  EXPECT_TRUE(tail.read_rest().empty());

  WireReader shortr(bytes, 12);  // 3 bytes left
  EXPECT_FALSE(shortr.read_u32());
  EXPECT_FALSE(shortr.read_key16());
  EXPECT_FALSE(shortr.take_bytes(4));
  EXPECT_EQ(shortr.offset(), 12u);
  // Big-endian: offset 12 is the u64's sixth byte, so the next two bytes are 0x0C and 0x0D.
  EXPECT_EQ(shortr.read_u16(), 0x0C0D);
  EXPECT_EQ(shortr.read_rest().size(), 1u);
}
