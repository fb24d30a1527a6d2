/*
 * Checks the free helpers of QZ_Utils and QZ_Digits: byte-size and number texts, digit grouping,
 * splitting, archive time stamps and date serials, IPv4 texts, decimal separators, hex and byte
 * conversions, fixed-width UTF-8 padding, the transmit-channels table and the UI hooks. Each test
 * calls a helper directly with chosen inputs and compares the result with a literal. The cases pin
 * down the edge rules: where a unit or digit count changes, which input is refused, and what an
 * empty text gives.
 */
#include "foundation/QZ_Digits.h"
#include "foundation/QZ_Utils.h"

#include <gtest/gtest.h>

TEST(Utils, ByteSizeTextUnitBoundaries) {
  // Separators come from the process's format settings, so the expected texts are built from them
  // and hold under any locale.
  const TFormatSettings& fs = ProcessFormatSettings();
  const std::string d(1, fs.DecimalSeparator), t(1, fs.ThousandSeparator);
  EXPECT_EQ(ByteSizeText(0), "0 Bytes");
  // Up to 1024 the size stays in bytes; above it, KB with two decimals, and above 1048576, MB:
  // 1048576 / 1024 = 1024.00 KB, and 1536 × 1048576 bytes = 1536.00 MB, both with a thousands
  // separator.
  EXPECT_EQ(ByteSizeText(1024), "1024 Bytes");
  EXPECT_EQ(ByteSizeText(1025), "1" + d + "00 KB");
  EXPECT_EQ(ByteSizeText(1048576), "1" + t + "024" + d + "00 KB");
  EXPECT_EQ(ByteSizeText(1048577), "1" + d + "00 MB");
  EXPECT_EQ(ByteSizeText(1536ull * 1048576), "1" + t + "536" + d + "00 MB");
}

TEST(Utils, GroupDigits) {
  // Digits are grouped in threes from the right; fewer than four digits get no separator.
  EXPECT_EQ(GroupDigits(123, "."), "123");
  EXPECT_EQ(GroupDigits(1234, "."), "1.234");
  EXPECT_EQ(GroupDigits(1234567, "."), "1.234.567");
  EXPECT_EQ(GroupDigits(1234567890, "."), "1234.567.890");  // only two separators
  EXPECT_EQ(GroupDigits64(1234567890, "."), "1.234.567.890");
  EXPECT_EQ(GroupDigits64(1234567890123456LL, "."), "1.234.567.890.123.456");
  // Five separators at most: the longest 64-bit texts keep four digits in front.
  EXPECT_EQ(GroupDigits64(1234567890123456789LL, "."), "1234.567.890.123.456.789");
  // The separator may be any string, here a blank.
  EXPECT_EQ(GroupDigits64(123456789012345LL, " "), "123 456 789 012 345");
}

TEST(Utils, SplitString) {
  const struct {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a;b", {"a", "b"}},
      {"a;;b", {"a", "", "b"}},
      {"a;b;", {"a", "b"}},
      {";a", {"", "a"}},
      {";", {""}},
  };
  // Empty pieces between separators are kept, but the empty piece after a trailing separator is
  // dropped: ";" gives one empty piece and "a;b;" two pieces.
  for (const auto& c : cases) {
    std::vector<std::string> list;
    SplitString(c.in, ";", list);
    EXPECT_EQ(list, c.out) << c.in;
  }
  // SplitString appends to the list without clearing it, and a separator may be longer than one
  // character.
  std::vector<std::string> list{"keep"};
  SplitString("x||y", "||", list);
  EXPECT_EQ(list, (std::vector<std::string>{"keep", "x", "y"}));
}

TEST(Utils, ArchiveTime) {
  // Archive stamps have the fixed form YYYYMMDD_hhmmss; decoding and re-encoding gives the same
  // text back.
  const TDateTime t = ArchiveTimeToDateTime("20190927_123456");
  const TDateTimeParts p = DecodeDateTime(t);
  EXPECT_EQ(p.year, 2019);
  EXPECT_EQ(p.month, 9);
  EXPECT_EQ(p.day, 27);
  EXPECT_EQ(p.hour, 12);
  EXPECT_EQ(p.minute, 34);
  EXPECT_EQ(p.second, 56);
  EXPECT_EQ(DateTimeToArchiveTime(t), "20190927_123456");
  // Each bad text (no underscore, too short, misplaced underscore, a letter, month 13, hour 24,
  // empty) must throw EConvertError whose message is the fixed prefix followed by the input;
  // ADD_FAILURE flags any text that gets through.
  for (const char* bad : {"20190927123456", "20190927_1234", "2019092_7123456",
                          "2019a927_123456", "20191327_123456", "20190927_246000", ""}) {
    try {
      ArchiveTimeToDateTime(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid archiv data time string: ") + bad);
    }
  }
}

TEST(Utils, DateSerialMatchesStoredFiles) {
  // A date is a day count from 1899-12-30 with the time of day as fraction: 1970-01-01 is day
  // 25569, and noon adds 0.5 to day 36526.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1970, 1, 1), 25569.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 12), 36526.5);
  const TDateTime t = EncodeDateTime(2019, 9, 27, 13, 45, 1, 999);
  EXPECT_EQ(TimeToStrMs(t), "13:45:01.999");
  // SetMinute replaces the minute, keeps the hour and clears the seconds; SetSecond keeps the
  // minute and clears the milliseconds.
  const TDateTimeParts m = DecodeDateTime(SetMinute(t, 7));
  EXPECT_EQ(m.minute, 7);
  EXPECT_EQ(m.second, 0);
  EXPECT_EQ(m.hour, 13);
  const TDateTimeParts s = DecodeDateTime(SetSecond(t, 30));
  EXPECT_EQ(s.minute, 45);
  EXPECT_EQ(s.second, 30);
  EXPECT_EQ(s.msec, 0);
  // UtcNowSeconds gives the current time in whole seconds, hence msec 0.
  EXPECT_EQ(DecodeDateTime(UtcNowSeconds()).msec, 0);
  // Unix seconds survive the round trip through the date serial within a millisecond.
  EXPECT_NEAR(DateTimeToUnix(UnixToDateTime(1569591296.0)), 1569591296.0, 1e-3);
}

TEST(Utils, IPv4Texts) {
  // An address needs exactly four dot-separated decimal parts of 0 to 255, with no blank, sign or
  // empty part.
  EXPECT_TRUE(IsIPv4Address("192.168.1.10"));
  EXPECT_TRUE(IsIPv4Address("0.0.0.0"));
  for (const char* bad : {"192.168.1", "1..2.3", "256.1.1.1", "1.2.3.4.5", "a.b.c.d", "",
                          "1.2.3.", " 1.2.3.4", "-1.2.3.4"})
    EXPECT_FALSE(IsIPv4Address(bad)) << bad;
  // A colon and a port of at most 65535 must follow a valid address; a bare address or a
  // three-part one is refused.
  EXPECT_TRUE(IsIPv4WithPort("10.0.0.1:7000"));
  EXPECT_TRUE(IsIPv4WithPort("10.0.0.1:65535"));
  EXPECT_FALSE(IsIPv4WithPort("10.0.0.1:70000"));
  EXPECT_FALSE(IsIPv4WithPort("10.0.0.1"));
  EXPECT_FALSE(IsIPv4WithPort("10.0.0:1"));
  // The first number of the text is the high byte of the 32-bit value, and TextToIPv4Bytes gives
  // the four bytes in that order, or an empty string for an invalid address.
  EXPECT_EQ(IPv4ToText(0xC0A8010Au), "192.168.1.10");
  EXPECT_EQ(TextToIPv4Bytes("192.168.1.10"), std::string("\xC0\xA8\x01\x0A", 4));
  EXPECT_EQ(TextToIPv4Bytes("192.168.1"), "");
}

TEST(Utils, NumberTexts) {
  // Byte and word texts are plain decimal numbers in 0..255 and 0..65535; signs, letters, empty
  // text and a 20-digit text too large even for 64 bits are refused.
  EXPECT_TRUE(IsByteText("0"));
  EXPECT_TRUE(IsByteText("255"));
  EXPECT_FALSE(IsByteText("256"));
  EXPECT_FALSE(IsByteText("-1"));
  EXPECT_FALSE(IsByteText("x"));
  EXPECT_FALSE(IsByteText(""));
  EXPECT_TRUE(IsWordText("65535"));
  EXPECT_FALSE(IsWordText("65536"));
  EXPECT_FALSE(IsWordText("99999999999999999999"));
}

TEST(Utils, DigitWriters) {
  struct Case {
    uint64_t v;
    int width;
    const char* text;
  };
  // QZ_PutDigits writes exactly width digits, zero-padded on the left, and returns the end of what
  // it wrote; width 0 writes nothing, and UINT64_MAX fills all 20 places.
  const Case cases[] = {
      {0, 0, ""},
      {7, 1, "7"},
      {7, 3, "007"},
      {123456789, 9, "123456789"},
      {1234567890, 10, "1234567890"},
      {5, 11, "00000000005"},
      {12345678901ull, 11, "12345678901"},
      {100000000000000ull, 15, "100000000000000"},
      {12345678901234567ull, 17, "12345678901234567"},
      {UINT64_MAX, 20, "18446744073709551615"},
      {42, 20, "00000000000000000042"},
  };
  for (const Case& c : cases) {
    char buf[32];
    char* end = QZ_PutDigits(buf, c.v, c.width);
    EXPECT_EQ(std::string(buf, end), c.text) << c.v << " width " << c.width;
  }
  // QZ_PutUnsigned writes the fewest digits, as std::to_string does.
  for (uint64_t v : {0ull, 9ull, 10ull, 99ull, 100ull, 999999999ull, 1000000000ull, 18446744073709551615ull}) {
    char buf[32];
    EXPECT_EQ(std::string(buf, QZ_PutUnsigned(buf, v)), std::to_string(v));
  }
  // Every digit count, at both of its ends.
  for (uint64_t p = 10; p != 0 && p <= 10000000000000000000ull; p = p <= UINT64_MAX / 10 ? p * 10 : 0) {
    for (uint64_t v : {p - 1, p}) {
      char buf[32];
      EXPECT_EQ(std::string(buf, QZ_PutUnsigned(buf, v)), std::to_string(v));
    }
  }
}

TEST(Utils, DigitParser) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // An empty text parses as 0 and succeeds; any character outside '0'..'9' fails the whole text,
  // whether it stands last or inside, in texts of 8, 16 and 17 characters.
  const Case cases[] = {
      {"", true, 0},
      {"7", true, 7},
      {"00000001", true, 1},
      {"12345678", true, 12345678},
      {"123456789", true, 123456789},
      {"1234567890123456789", true, 1234567890123456789ull},
      {"99999999999999999", true, 99999999999999999ull},
      {"1234567/", false, 0},  // the characters just below and above the digits
      {"1234567:", false, 0},
      {"12 45678", false, 0},
      {"-2345678", false, 0},
      {"1234.678", false, 0},
      {"123456789012345\x80", false, 0},
      {"1234567890123456,", false, 0},
  };
  for (const Case& c : cases) {
    // v starts at 42 so a success that leaves v unwritten shows up; after a failure v is not
    // checked.
    uint64_t v = 42;
    const size_t n = std::string_view(c.text).size();
    EXPECT_EQ(QZ_ParseDigits(c.text, n, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Utils, DecimalSeparators) {
  const struct {
    const char* in;
    char c;
    const char* out;
  } cases[] = {
      {".5", ',', ".5"},  // a separator in the first position is not recognised
      {"0.5", ',', "0,5"},
      {"0,5", '.', "0.5"},
      {"0,5", ',', "0,5"},
      {"12", ',', "12"},
      {"1.2;3.4", ',', "1,2;3,4"},
      {"1,2.5", ',', "1,2,5"},  // '.' wins when both occur
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceDecimalSeparator(c.in, c.c), c.out) << c.in;
  // DecimalPlaces counts the digits after the last '.' or ',': 3 for "1,234" though the comma
  // could group thousands, and 2 for "1.5,25".
  EXPECT_EQ(DecimalPlaces("1,234"), 3);
  EXPECT_EQ(DecimalPlaces("1.5"), 1);
  EXPECT_EQ(DecimalPlaces("1.5,25"), 2);
  EXPECT_EQ(DecimalPlaces("15"), 0);
}

TEST(Utils, BytesAndHex) {
  // Each byte becomes two upper-case hex digits, zero bytes included; StrToHex does the same for
  // text, '#' giving 23 and '1' giving 31.
  EXPECT_EQ(AnsiToHex(std::string("\x00\x7F\xBF\xFF", 4)), "007FBFFF");
  EXPECT_EQ(StrToHex("#1"), "2331");
  // Word and cardinal texts put the high byte first.
  EXPECT_EQ(WordToChars(0x1234), "\x12\x34");
  EXPECT_EQ(CardinalToChars(0x01020304), "\x01\x02\x03\x04");
  EXPECT_EQ(Swap16(0x1234), 0x3412);
  EXPECT_EQ(Swap32(0x12345678u), 0x78563412u);
  // Each '\r' and each '\n' is replaced on its own, so CR LF becomes two blanks.
  EXPECT_EQ(ReplaceLineBreaks("a\r\nb\n", ' '), "a  b ");
  const std::string bytes("\x00\x80\xFF", 3);
  // The round trip through the byte form keeps a zero byte and bytes above 0x7F.
  EXPECT_EQ(AnsiBytesToStr(StrToAnsiBytes(bytes)), bytes);
}

TEST(Utils, FixedWidthTextCountsCharactersAndNeverCutsASequence) {
  struct {
    const char* Text;
    size_t Width;
    const char* Left;   // padded or cut, blanks before
    const char* Right;  // blanks after
  } const cases[] = {
      {"Kanal_\xC3\x84" "b1", 12, "   Kanal_\xC3\x84" "b1", "Kanal_\xC3\x84" "b1   "},
      {"\xC2\xB0" "C", 4, "  \xC2\xB0" "C", "\xC2\xB0" "C  "},
      {"ab\xC3\x84" "cd", 3, "ab\xC3\x84", "ab\xC3\x84"},  // the cut keeps the whole "Ä"
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"plain", 5, "plain", "plain"},
      {"", 2, "  ", "  "},
  };
  // Width counts characters, not bytes: "Kanal_Äb1" has 9 characters in 10 bytes, so padding to 12
  // adds 3 blanks; a cut to 3 keeps "abÄ" in 4 bytes, and two euro signs cut to 1 keep one whole
  // 3-byte sign.
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8PadLeftCut(c.Text, c.Width), c.Left) << c.Text;
    EXPECT_EQ(Utf8PadRightCut(c.Text, c.Width), c.Right) << c.Text;
    // Padded or cut, each result is exactly Width characters long.
    EXPECT_EQ(Utf8Length(Utf8PadLeftCut(c.Text, c.Width)), c.Width) << c.Text;
  }
  EXPECT_EQ(Utf8Length("Kanal_\xC3\x84" "b1"), 9u);
}

TEST(Utils, TransmitChannelsTable) {
  // TransmitChannels(n) gives the command and text for sending channels 1 to n, 0 meaning all; 3
  // gives '3' and 11 gives ';', which is '0' + 11 in ASCII, and from 12 on '?' is followed by a
  // byte holding n itself.
  EXPECT_EQ(TransmitChannels(0).Command, "0");
  EXPECT_EQ(TransmitChannels(0).Text, "    all");
  EXPECT_EQ(TransmitChannels(1).Text, "#1 only");
  EXPECT_EQ(TransmitChannels(2).Text, "#1 , #2");
  EXPECT_EQ(TransmitChannels(3).Command, "3");
  EXPECT_EQ(TransmitChannels(11).Command, ";");
  EXPECT_EQ(TransmitChannels(11).Text, "#1...#11");
  EXPECT_EQ(TransmitChannels(12).Command, std::string("?\x0C"));
  EXPECT_EQ(TransmitChannels(23).Command, std::string("?\x17"));
  EXPECT_EQ(TransmitChannels(23).Text, "#1...#23");
}

TEST(Utils, UiHooksDefaultToNo) {
  // Without a hook AskYesNo answers no; with one it returns the hook's answer, and resetting the
  // hook to nullptr restores the default for later tests.
  EXPECT_FALSE(AskYesNo("Really?", "Test"));
  bool asked = false;
  UiHooks().AskYesNo = [&](const std::string&, const std::string&) { return asked = true; };
  EXPECT_TRUE(AskYesNo("Really?", "Test"));
  EXPECT_TRUE(asked);
  UiHooks().AskYesNo = nullptr;
  ShowSplash("x");  // no hook: nothing happens
  HideSplash();
}
