#pragma once
// What the connection dialog's entries mean, without its widgets: the
// connection string they make, the text that says what is missing, the
// checks of typed addresses and ports, and the way back from a session's
// connection string to the entries. The dialog keeps the widgets in step.

#include <string>
#include <string_view>

// The ways of connection, by the number stored under "ConnectionType".
enum TConnectionType : int {
  ctUsb = 0,
  ctSerial = 1,
  ctNetwork = 2,
  ctServer = 3,
  ctTestData = 4,
  ctCan = 5,
  ctArchive = 6,
  ctBluetooth = 7,
  ctNone = 8,
};
inline constexpr int kConnectionTypeCount = 9;

// The device-type choice, by index (the session type).
inline constexpr const char* kSessionTypeItems[] = {"Q+Z ZMT Device", "TCW122B-CM", "LabJack T4"};
// The network list's only item when no analogue-input box answered.
inline constexpr std::string_view kNoLabJackItem = "No LabJack devices found";

// Everything the dialog's pages hold.
struct TConnectionEntries {
  int SessionType = 0;  // 0 counter, 1 thermometer, 2 analogue-input box
  int ConnectionType = ctUsb;
  std::string UsbItem;  // the chosen USB entry: a counter's name, or the box's serial number
  int UsbItemCount = 0;
  std::string SerialItem;  // the chosen or typed serial port
  int SerialItemCount = 0;
  std::string RemoteIP;
  std::string LocalDataPort;
  std::string LabJackIP;      // the chosen network box (or kNoLabJackItem)
  std::string ServerEntry;    // "<ip>" or "<ip>:<port>"
  std::string ArchiveStart;   // YYYYMMDD_HHmmss (UTC)
  std::string ArchiveEnd;     // empty: the hour of the start
  std::string FileName;
  bool Loop = false;
  int CanNode = 0;      // 0..15
  int CanChannel = 0;   // 0..3
  bool Demo = true;     // None/Demo: "Demo Data" rather than "No Connection"
  int UserId = 0;       // 0 = "Default", else 1..4
};

// The connection string of the entries; empty while something is missing.
std::string ConnectionOpenString(const TConnectionEntries& e);
// What is chosen, or what is missing (said when "Ok" finds no connection string).
std::string ConnectionDisplayString(const TConnectionEntries& e);

// A session's connection string back into the entries of its type: the user
// id taken off the end, the rest put into the page's fields.
void ParseOpenString(const std::string& openString, TConnectionEntries& e);

// The way of connection a connection string names (for a string given on
// the command line, which comes without one). A file that exists is test data.
int ConnectionTypeOf(const std::string& openString, bool (*fileExists)(const std::string&));

// A type as the dialog can show it: out of range → Network for sensors, USB
// for counters; Bluetooth → USB; CAN → USB unless offered; None/Demo →
// Network for the analogue-input box.
int ShownConnectionType(int type, int sessionType, bool canOffered);

// Four groups of 0..255 without anything else.
bool IsDottedQuad(std::string_view s);
// Empty or 0..65535.
bool IsPortOrEmpty(std::string_view s);
// A server entry: dotted quad, optionally ":" and a port 0..65535. On success
// ip and port (empty when none) are set, without leading zeros.
bool SplitServerEntry(std::string_view s, std::string& ip, std::string& port);
// The entry as it is shown after it was accepted.
std::string ServerEntryText(const std::string& ip, const std::string& port);

// Which keys a field lets through.
enum class TEntryField { RemoteIP, Port, ServerIPPort };
bool KeyAllowed(TEntryField field, char32_t key);
