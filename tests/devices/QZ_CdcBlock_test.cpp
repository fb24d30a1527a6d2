/*
 * Checks the CDC block header TQZ_CdcHeader and the functions around it. It covers when a header
 * is valid for an area and where its payload starts, and how user id, address mask and buffer
 * amount follow from the two addresses. It also checks the two log texts, and that blocks built by
 * QZ_AppendCdcBlock or QZ_AppendCdcBlockAt parse back through QZ_ParseCdcHeader and QZ_CdcPayload
 * to the same payload.
 */
#include "devices/QZ_CdcBlock.h"

#include <gtest/gtest.h>

#include <string>

#include "devices/DeviceTestSupport.h"

using devtest::Bytes;

namespace {

// Sets only the four fields that Valid and StartPosition read; the magic defaults to the right one
// so a case can pass a wrong one.
TQZ_CdcHeader Header(uint32_t d, uint32_t count, uint32_t start, uint32_t magic = QZ_CdcMagic) {
  TQZ_CdcHeader h;
  h.Magic = magic;
  h.DataLength = d;
  h.ByteCount = count;
  h.StartWord = start;
  return h;
}

}  // namespace

// Valid asks for the magic and an area no larger than the limit, which is 1024 unless given. It
// also asks that StartPosition + ByteCount stays within DataLength without 32-bit wrap.
// StartPosition is StartWord masked by DataLength - 1, e.g. 0xFFFFFF30 & 63 = 48, and an empty
// area gives 0.
TEST(CdcBlock, HeadersAreCheckedWithoutWrappingAndWithinTheLargestArea) {
  struct Case {
    const char* what;
    TQZ_CdcHeader header;
    bool valid;
    uint32_t start;
  };
  const Case cases[] = {
      {"payload fills the area", Header(1024, 1024, 0), true, 0},
      {"payload ends at the area's end", Header(1024, 1, 0x3FF), true, 1023},
      {"start word masked by D - 1", Header(64, 16, 0xFFFFFF30), true, 48},
      {"empty payload", Header(16, 0, 5), true, 5},
      {"empty area, empty payload", Header(0, 0, 0xFFFFFFFF), true, 0},
      {"empty area with a payload", Header(0, 1, 0), false, 0},
      {"payload one byte past the area", Header(1024, 2, 0x3FF), false, 1023},
      {"ByteCount + start wraps in 32 bits", Header(1024, 0xFFFFFC01, 0x3FF), false, 1023},
      {"ByteCount of all ones", Header(1024, 0xFFFFFFFF, 1), false, 1},
      {"wrong magic", Header(1024, 16, 0, 0xBFBFBFBE), false, 0},
      {"area larger than 1024 bytes", Header(1025, 16, 0), false, 0},
      {"huge area", Header(0xFFFFFFFF, 16, 0), false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.header.Valid(), c.valid) << c.what;
    EXPECT_EQ(c.header.StartPosition(), c.start) << c.what;
  }
  // A reader with a larger area takes a larger block.
  EXPECT_TRUE(Header(4096, 16, 0).Valid(4096));
  EXPECT_FALSE(Header(1024, 16, 0).Valid(1023));
}

// In these cases write addresses from 0x70000000 up take mask 0x7FFFF and the user from bits
// 20..19, the others 0x1FFFF and bits 18..17, each plus one. The amount is masked write minus
// masked read, plus the mask when negative: 1 - 3 + 0x7FFFF = 0x7FFFD.
TEST(CdcBlock, UserIdMaskAndBufferAmountFromTheAddresses) {
  struct Case {
    uint32_t w, r;
    uint8_t user;
    uint32_t mask, amount;
  };
  const Case cases[] = {
      {0x70000001, 0x00000003, 1, 0x7FFFF, 0x7FFFD},  // write pointer wrapped: + M
      {0x00020005, 0x00000001, 2, 0x1FFFF, 4},
      {0x6FFFFFFF, 0x0001FFFF, 4, 0x1FFFF, 0},        // just below the wide addresses
      {0x70180010, 0x70180000, 4, 0x7FFFF, 0x10},     // user bits 20..19
      {0x00000002, 0xFFFFFFFE, 1, 0x1FFFF, 3},        // read address beyond the mask
  };
  for (const Case& c : cases) {
    TQZ_CdcHeader h;
    h.WriteAddress = c.w;
    h.ReadAddress = c.r;
    EXPECT_EQ(h.UserId(), c.user) << std::hex << c.w;
    EXPECT_EQ(h.AddressMask(), c.mask) << std::hex << c.w;
    EXPECT_EQ(h.BufferAmount(), c.amount) << std::hex << c.w;
  }
}

// The offset is 0xFFFF0010 & 1023 = 16, and Flags shows as its upper 24 bits and its low byte. The
// bits 0x05 set BufferCleared and HasChannelSelection, whose value is bits 8..23, 0xABCD.
TEST(CdcBlock, LogTextsShowTheWordsAndTheOffsetLine) {
  TQZ_CdcHeader h = Header(1024, 21, 0xFFFF0010);
  h.Flags = 0x00ABCD05;
  h.WriteAddress = 0x70000001;
  h.ReadAddress = 3;
  h.Unused = 0xDEADBEEF;
  EXPECT_EQ(h.WordsText(), "BFBFBFBF, 00000400, 00000015, FFFF0010, 00ABCD05, 70000001, 00000003, DEADBEEF");
  EXPECT_EQ(h.OffsetText(), "CDC Offset=16, ByteCount=21, Flags=00ABCD.05");
  EXPECT_TRUE(h.BufferCleared());
  EXPECT_FALSE(h.ToolsData());
  EXPECT_TRUE(h.HasChannelSelection());
  EXPECT_EQ(h.ChannelSelection(), 0xABCDu);
  EXPECT_FALSE(h.HasRepeatAddress());
}

TEST(CdcBlock, BuiltBlocksParseBackWithTheirPayload) {
  TQZ_CdcHeader h;
  h.Flags = 0x09;  // cleared, repeat address
  h.WriteAddress = 0x00040100;
  h.ReadAddress = 0xC0000080;
  const std::string payload = Bytes({0x00, 0x06, 0x70, 0x15, 0xBF, 0xBF, 0xBF, 0xBF});

  std::string block = "x";  // appended, not replaced
  ASSERT_TRUE(QZ_AppendCdcBlock(block, h, payload, 64));
  ASSERT_EQ(block.size(), 1 + QZ_CdcHeaderSize + 64);
  // After the magic comes DataLength, 64, most significant byte first.
  EXPECT_EQ(block.substr(1, 8), Bytes({0xBF, 0xBF, 0xBF, 0xBF, 0x00, 0x00, 0x00, 0x40}));
  const auto* p = reinterpret_cast<const uint8_t*>(block.data()) + 1;
  const TQZ_CdcHeader back = QZ_ParseCdcHeader(p);
  ASSERT_TRUE(back.Valid());
  EXPECT_EQ(back.DataLength, 64u);
  EXPECT_EQ(back.ByteCount, payload.size());
  EXPECT_EQ(back.StartPosition(), 0u);
  EXPECT_EQ(back.Flags, h.Flags);
  // Bits 18..17 of 0x00040100 hold 2, so the user is 3; RepeatAddress takes 0x80 from the read
  // address 0xC0000080.
  EXPECT_EQ(back.UserId(), 3);
  EXPECT_EQ(back.RepeatAddress(), 0x80u);
  const std::string_view area = std::string_view(block).substr(1 + QZ_CdcHeaderSize);
  EXPECT_EQ(QZ_CdcPayload(back, area), payload);
  EXPECT_EQ(area.substr(payload.size()), std::string(64 - payload.size(), '\0'));
  EXPECT_EQ(QZ_CdcPayload(back, area.substr(1)), "") << "an area shorter than D";

  // Without an area length the area is just the payload.
  std::string tight;
  ASSERT_TRUE(QZ_AppendCdcBlock(tight, h, payload));
  EXPECT_EQ(tight.size(), QZ_CdcHeaderSize + payload.size());
  EXPECT_EQ(QZ_ParseCdcHeader(reinterpret_cast<const uint8_t*>(tight.data())).DataLength, payload.size());

  std::string keep = "keep";
  EXPECT_FALSE(QZ_AppendCdcBlock(keep, h, payload, 7)) << "payload larger than the area";
  EXPECT_EQ(keep, "keep");

  // A payload placed further in the area, as a counter places it in its ring,
  // is found there and nowhere else.
  std::string placed;
  // StartWord 0xFFFFFC1D masked by 32 - 1 gives 29, so "abc" fills bytes 29..31 exactly and the
  // bytes before it carry the fill byte.
  ASSERT_TRUE(QZ_AppendCdcBlockAt(placed, h, "abc", 32, 0xFFFFFC1D, '\xBF'));
  ASSERT_EQ(placed.size(), QZ_CdcHeaderSize + 32);
  TQZ_CdcHeader moved = QZ_ParseCdcHeader(reinterpret_cast<const uint8_t*>(placed.data()));
  ASSERT_TRUE(moved.Valid());
  EXPECT_EQ(moved.StartPosition(), 29u);
  const std::string_view area2 = std::string_view(placed).substr(QZ_CdcHeaderSize);
  EXPECT_EQ(area2.substr(0, 29), std::string(29, '\xBF'));
  EXPECT_EQ(QZ_CdcPayload(moved, area2), "abc");
  // Four bytes from 29 would reach past the 32-byte area, so neither the payload lookup nor the
  // append accepts them, and a failed append leaves the string as it was.
  moved.ByteCount = 4;
  EXPECT_EQ(QZ_CdcPayload(moved, area2), "") << "one byte past the area";
  EXPECT_FALSE(QZ_AppendCdcBlockAt(keep, h, "abcd", 32, 0x1D));
  EXPECT_EQ(keep, "keep");
}
