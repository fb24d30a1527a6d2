#pragma once
// Bytes and log helpers that the framing readers share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/QZ_Utils.h"

// Binary and serial frames: bytes 0xBC..0xBF travel escaped, 0xBC and then the byte + 4.
inline constexpr uint8_t QZ_FrameEscape = 0xBC;
inline constexpr uint8_t QZ_FrameEndBD = 0xBD;
inline constexpr uint8_t QZ_FrameIllegalBE = 0xBE;
inline constexpr uint8_t QZ_FrameEndBF = 0xBF;
inline constexpr int QZ_FrameEscapeOffset = -4;

constexpr bool QZ_IsFrameEnd(uint8_t b) { return b == QZ_FrameEndBF || b == QZ_FrameEndBD; }

// Length byte of a frame: 0..3 stand for 256..259.
constexpr uint32_t QZ_FrameLength(uint8_t n) { return n <= 3 ? n + 256u : n; }

// Skipped bytes shown in a log line; the count says how many there were.
inline constexpr size_t QZ_LogSkipped = 256;

inline std::string_view QZ_Chars(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

inline std::string QZ_Hex(const uint8_t* p, size_t n) { return AnsiToHex(QZ_Chars(p, n)); }
inline std::string QZ_Hex(uint8_t b) { return QZ_Hex(&b, 1); }
