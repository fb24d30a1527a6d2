#pragma once
// How reports go on the wire. The report generator says what to send; an
// encoder turns each report into bytes: the simulator's records, or the binary
// frames a USB CDC, serial-over-USB, network or CAN counter sends. A test peer
// that plays a counter uses the frame encoder with the same generator as the
// simulator, so both speak the same reports.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class TQZ_ReportEncoder {
 public:
  virtual ~TQZ_ReportEncoder() = default;
  // Appends one report with a code (0x7xxx) and its payload; false (nothing
  // appended) when the format cannot carry it.
  virtual bool AppendCommandReport(std::string& out, uint16_t code,
                                   std::string_view payload) const = 0;
  // Appends one measurement report: header word and one value per channel.
  virtual bool AppendDataReport(std::string& out, uint16_t header,
                                std::span<const double> values) const = 0;
  // Phases travel modulo 2^bits periods, as a counter's phase register wraps;
  // the receiver adds the wraps back. The generator hands them reduced.
  virtual int PhaseWrapBits(uint16_t header) const = 0;
};

// Simulator records: FB FB FB FC code len payload, or FB FB FB FB header
// count and one little-endian IEEE double per channel. Raw words travel as
// one 48-bit number, T1 T2 T3 from the top.
class TQZ_SimulRecordEncoder final : public TQZ_ReportEncoder {
 public:
  static constexpr uint8_t kMarker = 0xFB;
  static constexpr uint8_t kCommandMarker = 0xFC;

  // A double keeps 11 decimals only below 2^16: phases wrap at the smallest
  // power of two that a 20 MHz signal does not pass within one interval of
  // the header, so that fast rates keep every digit and slow ones never
  // wrap twice between two reports.
  static int WrapBits(uint16_t header);

  bool AppendCommandReport(std::string& out, uint16_t code,
                           std::string_view payload) const override;
  bool AppendDataReport(std::string& out, uint16_t header,
                        std::span<const double> values) const override;
  int PhaseWrapBits(uint16_t header) const override { return WrapBits(header); }
};

// How a counter frames its reports: binary frames (USB, network, CAN) carry an
// escape count and a raw length byte; serial frames escape the length byte too
// and have no count (QZ_AppendBinaryFrame, QZ_AppendSerialFrame).
enum class TQZ_FrameStyle : uint8_t { Binary, Serial };

// Counter frames: escape count (binary only), length byte, escaped body and
// checksum, end byte 0xBF. Measurement values travel as the counter's 7-byte
// floating values.
class TQZ_CounterFrameEncoder final : public TQZ_ReportEncoder {
 public:
  static constexpr uint8_t kEscape = 0xBC;
  static constexpr uint8_t kFrameEnd = 0xBF;
  static constexpr size_t kValueSize = 7;
  // Longest body a length byte can announce (N 0..3 stand for 256..259).
  static constexpr size_t kMaxBody = 257;

  // Phases are sent with one fixed exponent, so that the receiver can unwrap
  // them: they wrap at 2^(exponent + 17). 16 keeps a 10 s interval far from a wrap.
  explicit TQZ_CounterFrameEncoder(uint8_t phaseExponent = 16,
                                   TQZ_FrameStyle style = TQZ_FrameStyle::Binary);

  bool AppendCommandReport(std::string& out, uint16_t code,
                           std::string_view payload) const override;
  bool AppendDataReport(std::string& out, uint16_t header,
                        std::span<const double> values) const override;
  int PhaseWrapBits(uint16_t) const override { return FPhaseExponent + 17; }

  // Frames one report body as a binary frame (QZ_AppendBinaryFrame). Refuses
  // bodies shorter than 2 bytes or longer than kMaxBody: the length byte cannot say so.
  static bool AppendFrame(std::string& out, std::string_view body);
  TQZ_FrameStyle Style() const { return FStyle; }

  // The 7-byte value of v in a report with this header. Channel (0-based) and
  // count matter only for averaged phase differences, whose first channel is
  // scaled plainly when the report has more than one.
  void EncodeValue(double v, uint16_t header, size_t channel, size_t channelCount,
                   uint8_t* out7) const;

 private:
  bool Frame(std::string& out, std::string_view body) const;

  uint8_t FPhaseExponent;
  TQZ_FrameStyle FStyle;
};
