#include "engine/QZ_Source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "engine/QZ_ZMTQ_Routinen.h"

namespace {

bool FileExists(const std::string& name) {
  struct stat st {};
  return !name.empty() && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
  return s.substr(a, b - a);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i < path.size(); ++i) {
    cur.push_back(path[i]);
    if ((path[i] == '/' || i + 1 == path.size()) && cur != "/") {
      if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

TSourceItem::TSourceItem() {
  FLogId = LogNewId();
  FOutputPath = ExePath();
  FFormatSettings = ProcessFormatSettings();
  LogSetSaveEnabled(FLogId, true);
  LogSetSavePath(FLogId, FOutputPath);
  ResetDataPerSecondCounters();
}

TSourceItem::~TSourceItem() = default;

std::string TSourceItem::SetOutputPath(const std::string& path) {
  std::string p = path;
  if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  p.push_back('/');
  try {
    if (!MakeDirs(p)) throw std::runtime_error(std::strerror(errno));
    const std::string test = p + "test.txt";
    FILE* f = std::fopen(test.c_str(), "wb");
    if (f) std::fclose(f);
    if (!f || std::remove(test.c_str()) != 0) {
      LogIt(FLogId, "TSourceItem.SetOutputPath: path invalid " + p);
      return "Invalid path: " + p;
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TSourceItem.SetOutputPath(" + p + ") failed", &e);
    return "Invalid path(" + p + "): " + e.what();
  }
  FOutputPath = p;
  LogSetSavePath(FLogId, FOutputPath);
  return {};
}

std::string TSourceItem::SetDebugLog(bool on, const std::string& id) {
  if (on) {
    LogSetFileName(FLogId, FOutputPath + "QZ_DLL_LOG_" + id + ".txt");
    if (LogIsEnabled(FLogId)) LogIt(FLogId, std::string("QZ-DLL Version: ") + GetEngineVersion());
  } else {
    LogSetFileName(FLogId, "");
  }
  return LogGetErrorMsg(FLogId);
}

std::string TSourceItem::GetDebugFilename() const { return LogGetFileName(FLogId); }

void TSourceItem::SetDebugLimit(TLogLimitType type, uint32_t size) {
  LogSetLimit(FLogId, type, size);
}

void TSourceItem::SetLowLevelLog(bool v) { FLowLevelLog = v; }

void TSourceItem::SetReportLog(bool v) { FReportLog = v; }

bool TSourceItem::SplitConnectionString(const std::string& connection, TConnectionParts& parts) {
  parts = TConnectionParts{};
  std::string s = Trim(connection);

  // USERID=<digits>, anywhere.
  const size_t u = Upper(s).find("USERID=");
  if (u != std::string::npos) {
    size_t e = u + 7;
    while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
    const std::string digits = s.substr(u + 7, e - u - 7);
    s.erase(u, e - u);
    if (digits.empty()) {
      LogError(FLogId, "Exception(EConvertError) extract UserID: '' is not a valid integer value");
    } else {
      unsigned n = 0;
      for (char c : digits) n = (n * 10 + static_cast<unsigned>(c - '0')) % 256;
      if (n >= 1 && n <= 4) {
        parts.UserId = static_cast<uint8_t>(n);
        LogIt(FLogId, "SplitConnectionString: UserID " + std::to_string(n));
      } else {
        LogError(FLogId, "SplitConnectionString: invalid UserID " + std::to_string(n));
      }
    }
    s = Trim(s);
  }

  const size_t l = Upper(s).find(" LOOP_FOR_EVER");
  if (l != std::string::npos) {
    s.erase(l, 14);
    parts.LoopForEver = true;
    LogIt(FLogId, "SplitConnectionString: LOOP FOR EVER");
  }

  if (s.size() >= 6 && s.compare(s.size() - 6, 6, "115200") == 0) {
    s = Trim(s.substr(0, s.size() - 6));
    if (!s.empty() && s.back() == ':') s.pop_back();
    LogIt(FLogId, "SplitConnectionString: baud rate deleted=" + s);
  }

  if (FileExists(s)) {
    parts.Port = s;
    return true;
  }
  const size_t blue = Upper(s).find("BLUE:");
  if (blue != std::string::npos) {
    parts.Port = "BLUE:";
    parts.Rest = s;
    parts.Rest.erase(blue, 5);
    return true;
  }
  const size_t colon = s.rfind(':');
  if (colon == 0) return false;
  if (colon == std::string::npos) {
    parts.Port = s;
  } else {
    parts.Port = s.substr(0, colon);
    parts.Rest = s.substr(colon + 1);
  }
  return true;
}

TQZ_Result TSourceItem::OpenConnection(uint8_t userId, const std::string& port,
                                       const std::string& watchList, int contextMode,
                                       bool blocking, const std::string& rest) {
  (void)userId;
  (void)watchList;
  (void)contextMode;
  (void)blocking;
  (void)rest;
  ResetDataPerSecondCounters();
  // No transport is built into this engine yet: every port ends as a failed lookup.
  FErrorMessage = "No Q+Z Devices found";
  LogIt(FLogId, "TSourceItem.OpenConnection: " + port + " -> " + FErrorMessage);
  ResetPhaseData();
  LogIt(FLogId, "TSourceItem.OpenConnection END");
  return QZ_DeviceNotFound;
}

void TSourceItem::CloseConnection() {
  if (!FActualDevice) return;
  LogIt(FLogId, "TSourceItem.CloseConnection");
  FActualDevice = nullptr;
}

TQZ_Result TSourceItem::SendCommand(std::string& text) {
  if (!FActualDevice) {
    text = "SendCommand: No connection, Cmd ignored " + AnsiToHex(text);
    LogIt(FLogId, "TSourceItem." + text);
    return QZ_CmdIgnored;
  }
  return QZ_CmdIgnored;
}

int TSourceItem::GetPendingCmdsCount() const { return 0; }

void TSourceItem::GetReport(TGetReportItem& request) {
  request.state = TGetReportItem::reqReading;
  request.report.clear();
  request.qzRes = QZ_No_Err;
  // Without an open device there is nothing to deliver.
  request.state = TGetReportItem::reqResultReady;
}

uint32_t TSourceItem::GetBufferAmount() const { return 0; }
uint32_t TSourceItem::GetTransmitBufferAmount() const { return 0; }
uint8_t TSourceItem::GetUserID() const { return 255; }
uint8_t TSourceItem::GetDevType() const { return 255; }
int64_t TSourceItem::GetSerialNumber() const { return -1; }
bool TSourceItem::IsFileDevice() const { return false; }

bool TSourceItem::StartTcpServer(int& port) {
  (void)port;
  LogError(FLogId, "TSourceItem.StartTcpServer: no data server in this engine");
  return false;
}

bool TSourceItem::StopTcpServer() { return true; }

std::string TSourceItem::GetTcpServerError() const { return {}; }

void TSourceItem::TcpReportLog(const std::string& text, int logType) {
  (void)text;
  (void)logType;
}

void TSourceItem::ResetPhaseData() {
  LogIt(FLogId, "TSourceItem.ResetPhaseData -> Prüfung zurücksetzen");
}

void TSourceItem::ResetDataPerSecondCounters() {}
