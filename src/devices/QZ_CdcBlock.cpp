/*
 * Parses and builds the counter's blocks: QZ_ParseCdcHeader reads the eight header words with
 * WordAt, the header methods derive the start position, user id, address mask and buffer fill from
 * those words, and the append functions write a header with AppendWord and then a data area padded
 * with the fill byte. QZ_CdcPayload cuts the payload out of a received area only when it lies
 * inside.
 */
#include "devices/QZ_CdcBlock.h"

#include <fmt/format.h>

namespace {

uint32_t WordAt(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void AppendWord(std::string& out, uint32_t w) {
  out.push_back(static_cast<char>(w >> 24));
  out.push_back(static_cast<char>(w >> 16));
  out.push_back(static_cast<char>(w >> 8));
  out.push_back(static_cast<char>(w));
}

// W at or above this carries the user id in bits 20..19 and 19-bit addresses.
constexpr uint32_t kWideAddressW = 0x70000000;

}  // namespace

// For example, D = 1024 and start word 0x1234 give 0x3FF & 0x1234 = 0x234 = 564; D = 0 is caught
// first, since D - 1 would wrap to 0xFFFFFFFF.
uint32_t TQZ_CdcHeader::StartPosition() const { return DataLength == 0 ? 0 : (DataLength - 1) & StartWord; }

bool TQZ_CdcHeader::Valid(uint32_t maxDataArea) const {
  if (Magic != QZ_CdcMagic || DataLength > maxDataArea) return false;
  // In 64 bits: a ByteCount near 2^32 must not wrap round to a small sum.
  return uint64_t{ByteCount} + StartPosition() <= DataLength;
}

uint8_t TQZ_CdcHeader::UserId() const {
  // For example, W = 0x00040000 is below the threshold: (W >> 17) & 3 = 2, so the user id is 3.
  const unsigned shift = WriteAddress < kWideAddressW ? 17 : 19;
  return static_cast<uint8_t>(((WriteAddress >> shift) & 3u) + 1);
}

uint32_t TQZ_CdcHeader::AddressMask() const { return WriteAddress < kWideAddressW ? 0x1FFFFu : 0x7FFFFu; }

uint32_t TQZ_CdcHeader::BufferAmount() const {
  const uint32_t m = AddressMask();
  const uint32_t w = WriteAddress & m;
  const uint32_t r = ReadAddress & m;
  // When the write address has wrapped below the read address, the mask's span is added: mask
  // 0x1FFFF, w = 0x10, r = 0x1FFF0 gives 0x1F = 31.
  return w >= r ? w - r : w + m - r;
}

std::string TQZ_CdcHeader::WordsText() const {
  return fmt::format("{:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}", Magic, DataLength,
                     ByteCount, StartWord, Flags, WriteAddress, ReadAddress, Unused);
}

std::string TQZ_CdcHeader::OffsetText() const {
  return fmt::format("CDC Offset={}, ByteCount={}, Flags={:06X}.{:02X}", StartPosition(), ByteCount, Flags >> 8,
                     Flags & 0xFFu);
}

TQZ_CdcHeader QZ_ParseCdcHeader(const uint8_t* p) {
  TQZ_CdcHeader h;
  h.Magic = WordAt(p);
  h.DataLength = WordAt(p + 4);
  h.ByteCount = WordAt(p + 8);
  h.StartWord = WordAt(p + 12);
  h.Flags = WordAt(p + 16);
  h.WriteAddress = WordAt(p + 20);
  h.ReadAddress = WordAt(p + 24);
  h.Unused = WordAt(p + 28);
  return h;
}

void QZ_AppendCdcHeader(std::string& out, const TQZ_CdcHeader& h) {
  for (uint32_t w : {h.Magic, h.DataLength, h.ByteCount, h.StartWord, h.Flags, h.WriteAddress, h.ReadAddress,
                     h.Unused})
    AppendWord(out, w);
}

bool QZ_AppendCdcBlock(std::string& out, TQZ_CdcHeader h, std::string_view payload, uint32_t dataLength) {
  // A payload longer than UINT32_MAX leaves dataLength at 0, so the fit check that follows refuses
  // any non-empty payload.
  if (dataLength == 0 && payload.size() <= UINT32_MAX) dataLength = static_cast<uint32_t>(payload.size());
  return QZ_AppendCdcBlockAt(out, h, payload, dataLength, 0);
}

bool QZ_AppendCdcBlockAt(std::string& out, TQZ_CdcHeader h, std::string_view payload, uint32_t dataLength,
                         uint32_t startWord, char fill) {
  h.DataLength = dataLength;
  h.StartWord = startWord;
  const uint32_t start = h.StartPosition();
  // start is at most dataLength - 1, or 0 when dataLength is 0, so this subtraction cannot wrap.
  if (payload.size() > dataLength - start) return false;
  h.ByteCount = static_cast<uint32_t>(payload.size());
  out.reserve(out.size() + QZ_CdcHeaderSize + dataLength);
  QZ_AppendCdcHeader(out, h);
  out.append(start, fill);
  out.append(payload);
  out.append(dataLength - start - payload.size(), fill);
  return true;
}

std::string_view QZ_CdcPayload(const TQZ_CdcHeader& h, std::string_view area) {
  // The 64-bit sum keeps a ByteCount near 2^32 from wrapping and passing the check, as in Valid.
  if (area.size() != h.DataLength || uint64_t{h.ByteCount} + h.StartPosition() > h.DataLength) return {};
  return area.substr(h.StartPosition(), h.ByteCount);
}
