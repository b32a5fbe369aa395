// The savestate cursor: little-endian packing, measuring with a null buffer,
// and a field past the end failing and stopping the walk.
#include "core/util/state_cursor.h"

#include <gtest/gtest.h>

#include <vector>

TEST(StateCursor, PacksLittleEndianAndMeasures) {
  // One field of each width and then two raw bytes: 1 + 2 + 4 + 8 + 2 = 17. The same lambda
  // measures and writes, so both passes see an identical list of fields.
  auto walk = [](PstWriter* w) {
    pst_w_u8(w, 0x11);
    pst_w_u16(w, 0x2233);
    pst_w_u32(w, 0x44556677u);
    pst_w_u64(w, 0x8899AABBCCDDEEFFull);
    pst_w_bytes(w, "xy", 2);
  };
  // With a null buffer the capacity of 0 is no limit: fields only add to total, which then gives
  // the size a real buffer needs.
  PstWriter m = pst_writer(nullptr, 0);
  walk(&m);
  EXPECT_EQ(m.total, 17u);
  EXPECT_FALSE(m.failed);

  std::vector<uint8_t> buf(17);
  PstWriter w = pst_writer(buf.data(), 17);
  walk(&w);
  EXPECT_FALSE(w.failed);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0x11, 0x33, 0x22, 0x77, 0x66, 0x55, 0x44, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB,
                                       0xAA, 0x99, 0x88, 'x', 'y'}));

  PstReader r = pst_reader(buf.data(), 17);
  uint8_t a;
  uint16_t b;
  uint32_t c;
  uint64_t d;
  char e[2];
  // && evaluates left to right, so the fields are read in the order they were written.
  EXPECT_TRUE(pst_r_u8(&r, &a) && pst_r_u16(&r, &b) && pst_r_u32(&r, &c) && pst_r_u64(&r, &d) &&
              pst_r_bytes(&r, e, 2));
  EXPECT_EQ(a, 0x11);
  EXPECT_EQ(b, 0x2233);
  EXPECT_EQ(c, 0x44556677u);
  EXPECT_EQ(d, 0x8899AABBCCDDEEFFull);
  EXPECT_EQ(r.total, 17u);
}

TEST(StateCursor, AFieldPastTheEndFailsAndStopsTheWalk) {
  std::vector<uint8_t> buf(5, 0xEE);
  PstWriter w = pst_writer(buf.data(), 5);
  EXPECT_TRUE(pst_w_u32(&w, 1));
  EXPECT_FALSE(pst_w_u16(&w, 2)) << "2 bytes into 1 left";
  EXPECT_FALSE(pst_w_u8(&w, 3)) << "the walk stays stopped though a byte would fit";
  EXPECT_EQ(buf[4], 0xEE) << "nothing written past the failure";
  // Only the accepted u32 counts; the refused 2 and 1 bytes are not added.
  EXPECT_EQ(w.total, 4u);

  PstReader r = pst_reader(buf.data(), 5);
  uint32_t v = 0;
  uint16_t h = 0x1234;
  uint8_t b = 0x56;
  EXPECT_TRUE(pst_r_u32(&r, &v));
  EXPECT_FALSE(pst_r_u16(&r, &h));
  EXPECT_FALSE(pst_r_u8(&r, &b));
  EXPECT_EQ(h, 0x1234) << "a failed read leaves its target alone";
  EXPECT_EQ(b, 0x56);
  EXPECT_EQ(r.total, 4u);

  // Unlike the writer, a null reader fails at its first field, even with a stated size of 10.
  PstReader none = pst_reader(nullptr, 10);
  EXPECT_FALSE(pst_r_u8(&none, &b)) << "a null buffer reads nothing";
}
