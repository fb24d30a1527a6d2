// CDC blocks (USB CDC and network counters): arbitrary bytes read as a worker
// reads them. A 32-byte header; an invalid one is dropped and the next 32 bytes
// are a header again; a valid one is followed by its data area of D bytes, whose
// payload slice must lie inside the area and so inside the bytes given. Every
// header's log texts are made, every header written back must give its bytes,
// and every valid block rebuilt must parse back with the same payload (in
// place: header byte for byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "devices/QZ_CdcBlock.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cdc block fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* const end = data + size;
  size_t pos = 0;
  std::string bytes;
  while (size - pos >= QZ_CdcHeaderSize) {
    const uint8_t* p = data + pos;
    const TQZ_CdcHeader h = QZ_ParseCdcHeader(p);
    pos += QZ_CdcHeaderSize;

    bytes.clear();
    QZ_AppendCdcHeader(bytes, h);
    Check(bytes.size() == QZ_CdcHeaderSize && std::memcmp(bytes.data(), p, QZ_CdcHeaderSize) == 0,
          "header written back differs");
    Check(h.WordsText().size() == 8 * 8 + 7 * 2, "words text length");
    Check(h.OffsetText().rfind("CDC Offset=", 0) == 0, "offset text");
    Check(h.UserId() >= 1 && h.UserId() <= 4, "user id out of 1..4");
    Check(h.BufferAmount() <= h.AddressMask(), "buffer amount beyond the mask");

    if (!h.Valid()) continue;  // bad format: nothing more is read for it
    Check(h.Magic == QZ_CdcMagic && h.DataLength <= QZ_CdcMaxDataArea, "valid header with a bad magic or area");
    const uint32_t d = h.DataLength;
    if (size - pos < d) break;  // not enough bytes: the block is dropped
    const uint8_t* area = data + pos;
    pos += d;

    const uint32_t start = h.StartPosition();
    Check(start <= d && h.ByteCount <= d - start, "payload leaves the data area");
    const uint8_t* first = area + start;
    const uint8_t* last = first + h.ByteCount;
    Check(first >= data && last <= end && last <= area + d, "payload leaves the bytes given");
    const std::string_view payload(reinterpret_cast<const char*>(first), h.ByteCount);
    const std::string_view areaView(reinterpret_cast<const char*>(area), d);
    const std::string_view sliced = QZ_CdcPayload(h, areaView);
    Check(sliced.size() == payload.size() && sliced.data() == payload.data(), "QZ_CdcPayload differs");
    volatile uint8_t sum = 0;
    for (char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));

    // Rebuilt, the block parses back valid with the same payload and flags.
    bytes.clear();
    Check(QZ_AppendCdcBlock(bytes, h, payload, d), "rebuilding a valid block failed");
    Check(bytes.size() == QZ_CdcHeaderSize + d, "rebuilt block size");
    const TQZ_CdcHeader back = QZ_ParseCdcHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
    Check(back.Valid() && back.Flags == h.Flags && back.WriteAddress == h.WriteAddress &&
              back.ReadAddress == h.ReadAddress,
          "rebuilt header");
    Check(QZ_CdcPayload(back, std::string_view(bytes).substr(QZ_CdcHeaderSize)) == payload, "rebuilt payload");

    // Rebuilt with the payload where this header put it, the block is byte for
    // byte the input wherever the payload is.
    bytes.clear();
    Check(QZ_AppendCdcBlockAt(bytes, h, payload, d, h.StartWord, '\xBF'), "rebuilding in place failed");
    Check(bytes.size() == QZ_CdcHeaderSize + d && std::memcmp(bytes.data(), p, QZ_CdcHeaderSize) == 0,
          "rebuilt header in place differs");
    Check(std::string_view(bytes).substr(QZ_CdcHeaderSize + start, h.ByteCount) == payload, "payload moved");
  }
  return 0;
}
