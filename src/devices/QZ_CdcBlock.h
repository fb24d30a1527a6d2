#pragma once
// The block a counter sends over USB CDC and the network: a 32-byte header of
// eight 32-bit words, each most significant byte first, then a data area of
// D bytes that holds the payload at a start position.
//
//   word 0  magic 0xBFBFBFBF
//   word 1  D, the length of the data area that follows
//   word 2  ByteCount, payload bytes
//   word 3  start word: the payload starts at (D - 1) AND this word
//   word 4  flags: bit 0 the counter cleared its transmit buffer, bit 1 tools
//           data, bit 2 bits 31..8 are channel-selection data, bit 3 word 6
//           carries a repeat address
//   word 5  write address W, word 6 read address R, word 7 unused
//
// Pure logic: parsing, the checks, the derived values and the log texts; and
// building blocks, for test peers that play a counter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint32_t QZ_CdcMagic = 0xBFBFBFBF;
inline constexpr size_t QZ_CdcHeaderSize = 32;
// The largest data area a reader takes; a header that announces more is refused.
inline constexpr uint32_t QZ_CdcMaxDataArea = 1024;

struct TQZ_CdcHeader {
  uint32_t Magic = QZ_CdcMagic;
  uint32_t DataLength = 0;  // D
  uint32_t ByteCount = 0;
  uint32_t StartWord = 0;
  uint32_t Flags = 0;
  uint32_t WriteAddress = 0;
  uint32_t ReadAddress = 0;
  uint32_t Unused = 0;

  // (D - 1) AND the start word; 0 for an empty data area.
  uint32_t StartPosition() const;
  // The magic, a data area of at most maxDataArea bytes, and the payload
  // inside it: ByteCount + start position <= D, computed without wrapping.
  bool Valid(uint32_t maxDataArea = QZ_CdcMaxDataArea) const;

  bool BufferCleared() const { return (Flags & 1u) != 0; }
  bool ToolsData() const { return (Flags & 2u) != 0; }
  bool HasChannelSelection() const { return (Flags & 4u) != 0; }
  uint32_t ChannelSelection() const { return Flags >> 8; }
  bool HasRepeatAddress() const { return (Flags & 8u) != 0; }
  uint32_t RepeatAddress() const { return ReadAddress & 0x3FFFFFFFu; }

  // From W: ((W >> 17) AND 3) + 1 below 0x70000000, else ((W >> 19) AND 3) + 1.
  uint8_t UserId() const;
  // 0x1FFFF below W = 0x70000000, else 0x7FFFF.
  uint32_t AddressMask() const;
  // Bytes waiting in the counter's transmit buffer for this user.
  uint32_t BufferAmount() const;

  // "BFBFBFBF, 00000400, ..." : the eight words in hexadecimal.
  std::string WordsText() const;
  // "CDC Offset=<start>, ByteCount=<n>, Flags=<bits 31..8, 6 hex digits>.<bits 7..0, 2 hex digits>"
  std::string OffsetText() const;
};

// The header in the 32 bytes at p (never fewer).
TQZ_CdcHeader QZ_ParseCdcHeader(const uint8_t* p);
// The 32 header bytes.
void QZ_AppendCdcHeader(std::string& out, const TQZ_CdcHeader& h);
// A whole block whose data area is `dataLength` bytes (0: just the payload)
// with the payload at its start; the header's ByteCount, D and start word
// are set from them, the rest taken from `h`. False (nothing appended) when
// the payload does not fit the area.
bool QZ_AppendCdcBlock(std::string& out, TQZ_CdcHeader h, std::string_view payload, uint32_t dataLength = 0);
// The same with the payload at (dataLength - 1) AND startWord, as a counter
// places it in its ring, and the rest of the area filled with `fill`. False
// (nothing appended) when the payload does not fit there.
bool QZ_AppendCdcBlockAt(std::string& out, TQZ_CdcHeader h, std::string_view payload, uint32_t dataLength,
                         uint32_t startWord, char fill = 0);
// The payload in a block's data area of D bytes: ByteCount bytes from the start
// position. Empty when the area is not D bytes long or the payload would leave it.
std::string_view QZ_CdcPayload(const TQZ_CdcHeader& h, std::string_view area);
