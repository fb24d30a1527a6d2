/*
 * Reads the instrument with one SNMP v2c GetRequest per call through net-snmp's single-session
 * API. Request opens a session for that one request, sends it, waits one time-out and sorts the
 * result into a reply, an error status or a time-out; it throws when the library itself fails.
 * ReplyIntegers then checks that the reply names exactly the variables asked for, in order, each
 * as an integer. OpenConnection only parses the address and asks for the temperature unit, and
 * GetReport asks again while the unit is unknown. GetReport then scales the four integers from
 * tenths and converts the temperature into the application's unit.
 */
#include "sensors/SNMP_Device.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"

namespace {

using TOid = std::array<oid, 10>;

// The instrument's variables (enterprise 38783, product subtree 3).
constexpr TOid kOidTempUnit{1, 3, 6, 1, 4, 1, 38783, 3, 15, 0};
// One poll asks for these, in channel order: temperature, humidity, voltage 1, voltage 2.
constexpr std::array<TOid, 4> kReportOids{{
    {1, 3, 6, 1, 4, 1, 38783, 3, 9, 0},
    {1, 3, 6, 1, 4, 1, 38783, 3, 11, 0},
    {1, 3, 6, 1, 4, 1, 38783, 3, 7, 0},
    {1, 3, 6, 1, 4, 1, 38783, 3, 8, 0},
}};

constexpr uint16_t kDefaultPort = 161;
// net-snmp counts this time-out in microseconds.
constexpr long kReplyTimeoutUs = 1000000;  // one try: a session stops its report thread within about a second

std::string OidText(const oid* name, size_t length) {
  std::string text;
  // The dotted form used in reason texts: {1, 3, 6} gives "1.3.6".
  for (size_t i = 0; i < length; ++i) text += (i ? "." : "") + std::to_string(name[i]);
  return text;
}

// The library reads no configuration, no persistent files and no MIBs: a
// client that names its variables by number over UDP needs none of them, and
// init_snmp would load every MIB module it can find. The first snmp_sess_init
// sets up the transports and the library's own start values; it runs once,
// before any thread opens a session.
void InitSnmpLibrary() {
  // std::call_once makes the settings and the first snmp_sess_init happen exactly once, even when
  // two report threads start their first request together.
  static std::once_flag once;
  std::call_once(once, [] {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
    // This session is never opened; it only gives the first snmp_sess_init something to run on.
    netsnmp_session session;
    snmp_sess_init(&session);
  });
}

// These deleters let unique_ptr release a PDU or a session on every return and every exception in
// Request.
struct TPduFree {
  void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using TPduPtr = std::unique_ptr<netsnmp_pdu, TPduFree>;

struct TSessionClose {
  void operator()(void* session) const { snmp_sess_close(session); }
};
using TSessionPtr = std::unique_ptr<void, TSessionClose>;

// The library's text for its last failure on a session.
std::string SessionError(void* session) {
  int libErr = 0, sysErr = 0;
  char* text = nullptr;
  // The library allocates the text, which is freed below; a null text becomes "unknown error".
  snmp_sess_error(session, &libErr, &sysErr, &text);
  std::string message = text ? text : "unknown error";
  std::free(text);
  return message;
}

enum class TOutcome { Reply, ErrorStatus, Timeout };

struct TAnswer {
  TOutcome Outcome = TOutcome::Timeout;
  TPduPtr Reply;
  std::string Status;  // the error status' text
};

// One GetRequest and its reply. Failures of the library itself (no session,
// a send that fails) throw.
TAnswer Request(const std::string& host, uint16_t port, const std::string& community, int32_t reqId,
                const TOid* oids, size_t count) {
  // Setting the library up here means it does not matter which caller sends first.
  InitSnmpLibrary();
  netsnmp_session setup;
  snmp_sess_init(&setup);
  std::string peer = fmt::format("udp:{}:{}", host, port);
  // setup keeps pointers into peer and communityCopy, so both must stay alive until snmp_sess_open
  // has run. The copy also gives a writable buffer, because community is const.
  std::string communityCopy = community;
  setup.version = SNMP_VERSION_2c;
  setup.peername = peer.data();
  setup.community = reinterpret_cast<u_char*>(communityCopy.data());
  setup.community_len = communityCopy.size();
  setup.timeout = kReplyTimeoutUs;
  setup.retries = 0;
  TSessionPtr session(snmp_sess_open(&setup));
  if (!session) {
    int libErr = 0, sysErr = 0;
    char* text = nullptr;
    // No session exists, so the reason comes from the setup structure through snmp_error.
    snmp_error(&setup, &libErr, &sysErr, &text);
    std::string message = text ? text : "cannot open a session";
    std::free(text);
    throw std::runtime_error(message);
  }

  // Until the release below, a throw frees the request through TPduFree.
  TPduPtr pdu(snmp_pdu_create(SNMP_MSG_GET));
  if (!pdu) throw std::runtime_error("cannot create a request");
  pdu->reqid = reqId;
  // Each variable goes in with a null value. Their order is the order ReplyIntegers later expects
  // back.
  for (size_t i = 0; i < count; ++i)
    if (!snmp_add_null_var(pdu.get(), oids[i].data(), oids[i].size()))
      throw std::runtime_error("cannot add a variable");

  netsnmp_pdu* reply = nullptr;
  // The request belongs to the library from here on, whatever the outcome.
  const int status = snmp_sess_synch_response(session.get(), pdu.release(), &reply);
  TAnswer answer;
  // Any reply is owned from here on, whatever the status, so every early return frees it.
  answer.Reply.reset(reply);
  // A time-out leaves Outcome at Timeout. The caller logs it and sets no error message.
  if (status == STAT_TIMEOUT) return answer;
  // Any other status, or a success without a reply, counts as a library failure and throws with
  // the session's own text.
  if (status != STAT_SUCCESS || !answer.Reply) throw std::runtime_error(SessionError(session.get()));
  // An error status from the agent is returned with the library's text for it, not thrown.
  if (answer.Reply->errstat != SNMP_ERR_NOERROR) {
    answer.Outcome = TOutcome::ErrorStatus;
    answer.Status = snmp_errstring(static_cast<int>(answer.Reply->errstat));
    return answer;
  }
  answer.Outcome = TOutcome::Reply;
  return answer;
}

// An R.ID of 0 in the log means no reply arrived, since request ids themselves never take 0.
long ReplyId(const TAnswer& answer) { return answer.Reply ? answer.Reply->reqid : 0; }

// The reply's integers in the order asked for; empty with the reason when the
// reply holds anything else.
std::vector<long> ReplyIntegers(const netsnmp_pdu& reply, const TOid* oids, size_t count,
                                std::string& reason) {
  // Counting first keeps the loop below from walking past the end of the list. For example, four
  // asked and three returned gives "reply holds 3 values where 4 were asked".
  size_t total = 0;
  for (const netsnmp_variable_list* v = reply.variables; v; v = v->next_variable) ++total;
  if (total != count) {
    reason = fmt::format("reply holds {} values where {} were asked", total, count);
    return {};
  }
  std::vector<long> values;
  const netsnmp_variable_list* v = reply.variables;
  for (size_t n = 0; n < count; ++n, v = v->next_variable) {
    const std::string asked = OidText(oids[n].data(), oids[n].size());
    // Each reply variable must name the variable asked for at the same position, so channels
    // cannot arrive swapped.
    if (snmp_oid_compare(v->name, v->name_length, oids[n].data(), oids[n].size()) != 0) {
      reason = fmt::format("reply names {} where {} was asked", OidText(v->name, v->name_length), asked);
      return {};
    }
    // In v2c a variable the agent lacks comes back as an exception value in its binding, not as an
    // error status.
    if (v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE) {
      reason = (v->type == SNMP_NOSUCHOBJECT ? "No Such Object at " : "No Such Instance at ") + asked;
      return {};
    }
    // Only ASN_INTEGER with a value is taken. Any other type is named in the reason by its type
    // code in two hex digits.
    if (v->type != ASN_INTEGER || !v->val.integer) {
      reason = fmt::format("value of type 0x{:02X} at {}", v->type, asked);
      return {};
    }
    values.push_back(*v->val.integer);
  }
  return values;
}

// "<IPv4>[:<port>]" into its parts; false for anything else.
bool ParseAddress(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.find(':');
  host = text.substr(0, colon);
  if (!IsIPv4Address(host)) return false;
  port = kDefaultPort;
  if (colon == std::string::npos) return true;
  uint32_t value = 0;
  if (!TryStrToUInt(std::string_view(text).substr(colon + 1), 65535, value) || value < 1) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

TSNMP_Device::TSNMP_Device() {
  FHighestRate = 13;
  FLowestRate = 6;
  // The application's unit is read before the signals are set up, since they are built for it.
  FAppTempUnit = VELSettings().TempUnit();
  SetClimateSignals(FAppTempUnit, 2, -1, 30.0);
}

void TSNMP_Device::UpdateOptions() {
  // Refreshing FAppTempUnit makes the next GetReport convert into the new unit.
  FAppTempUnit = VELSettings().TempUnit();
  SetSignal(1, TemperatureSignal(FAppTempUnit, 2, -1));
}

bool TSNMP_Device::OpenConnection(const std::string& connectionString, std::string& errorText) {
  std::string host;
  uint16_t port = kDefaultPort;
  // Only a malformed address fails the opening; nothing is sent until the address has passed.
  if (!ParseAddress(connectionString, host, port)) {
    errorText = "Invalid IP address: " + connectionString;
    return false;
  }
  errorText.clear();
  // FIP keeps the text as given, port included, while FHost and FPort hold the parts that Request
  // uses.
  FIP = connectionString;
  FHost = host;
  FPort = port;
  FCommunity = VELSettings().SnmpCommunity();
  // A failed unit request leaves FTempUnit at -1, and GetReport retries it.
  GetTempUnits();
  return true;
}

void TSNMP_Device::GetTempUnits() {
  // Request ids run 1, 2, … up to INT32_MAX and then wrap to 1, so 0 is never sent.
  const int32_t reqId = FReqId = FReqId == INT32_MAX ? 1 : FReqId + 1;
  try {
    const TAnswer answer = Request(FHost, FPort, FCommunity, reqId, &kOidTempUnit, 1);
    // Each way out that fails leaves FTempUnit at -1, so the next GetReport asks for the unit
    // again.
    switch (answer.Outcome) {
      case TOutcome::Timeout:
        FTempUnit = -1;
        LogError(FLogId, fmt::format("TSNMP_Device.GetTempUnits({}) timeout, Q.ID={}, R.ID={}", FIP, reqId,
                                     ReplyId(answer)));
        return;
      case TOutcome::ErrorStatus:
        FTempUnit = -1;
        LogError(FLogId, fmt::format("TSNMP_Device.GetTempUnits({}) failed: {}", FIP, answer.Status));
        return;
      case TOutcome::Reply:
        break;
    }
    std::string reason;
    const std::vector<long> values = ReplyIntegers(*answer.Reply, &kOidTempUnit, 1, reason);
    // ReplyIntegers always sets a reason when it returns empty, so values[0] is read only from a
    // non-empty list. A unit of 2 gives "unknown temperature unit 2".
    if (values.empty() || values[0] < 0 || values[0] > 1) {
      FTempUnit = -1;
      if (reason.empty()) reason = fmt::format("unknown temperature unit {}", values[0]);
      LogError(FLogId, fmt::format("TSNMP_Device.GetTempUnits({}) failed: {}", FIP, reason));
      return;
    }
    FTempUnit = static_cast<int>(values[0]);
  } catch (const std::exception& e) {
    FTempUnit = -1;
    LogException(FLogId, fmt::format("TSNMP_Device.GetTempUnits({}) failed", FIP), &e);
    // Only a library failure sets the device's error message here; a time-out or a bad reply is
    // only logged.
    SetErrorMessage(std::string("SNMP request failed ") + e.what());
  }
}

TQZ_Result TSNMP_Device::GetReport(std::vector<double>& values) {
  values.clear();
  // While the unit is unknown, each poll asks for it first. If that still fails,
  // QZ_DeviceNotConnected makes the report thread hand the loss to the session.
  if (FTempUnit == -1) GetTempUnits();
  if (FTempUnit == -1) {
    SetErrorMessage("No device at " + FIP);
    LogError(FLogId, fmt::format("TSNMP_Device.GetReport({}) device not connected", FIP));
    return QZ_DeviceNotConnected;
  }
  const int32_t reqId = FReqId = FReqId == INT32_MAX ? 1 : FReqId + 1;
  try {
    if (FLowLevelLog) LogIt(FLogId, "TSNMP_Device.SendQuery to " + FIP);
    const TAnswer answer = Request(FHost, FPort, FCommunity, reqId, kReportOids.data(), kReportOids.size());
    if (answer.Outcome == TOutcome::Timeout) {
      LogError(FLogId, fmt::format("TSNMP_Device.GetReport({}) timeout, Q.ID={}, R.ID={}", FIP, reqId,
                                   ReplyId(answer)));
      // A time-out sets no error message, and the report thread returns from it without logging or
      // reporting.
      return QZ_Err_RequestTimeout;
    }
    // An error status brings its text in Status while raw stays empty, so it leaves through the
    // failure path below with that text.
    std::string reason = answer.Status;
    std::vector<long> raw;
    if (answer.Outcome == TOutcome::Reply) {
      if (FLowLevelLog) {
        int count = 0;
        for (const netsnmp_variable_list* v = answer.Reply->variables; v; v = v->next_variable) ++count;
        LogIt(FLogId, fmt::format("TSNMP_Device.Reply.Count={}", count));
      }
      raw = ReplyIntegers(*answer.Reply, kReportOids.data(), kReportOids.size(), reason);
    }
    if (raw.empty()) {
      SetErrorMessage("SNMP request failed " + reason);
      LogError(FLogId, fmt::format("TSNMP_Device.GetReport({}) failed: {}", FIP, ErrorMessage()));
      return QZ_Err_RequestFailed;
    }
    values.reserve(raw.size());
    // The instrument sends tenths: 253 becomes 25.3.
    for (long v : raw) values.push_back(static_cast<double>(v) / 10);
    const int appUnit = FAppTempUnit;
    // Only the first value, the temperature, is converted, and any non-zero application unit is
    // taken as °F. With the instrument in °C and the application in °F, 25.3 becomes 25.3 × 1.8 +
    // 32 = 77.54. The other way round, 77.5 becomes (77.5 − 32) × 5 / 9 ≈ 25.28.
    if (appUnit != FTempUnit) values[0] = appUnit != 0 ? values[0] * 1.8 + 32 : (values[0] - 32) * 5 / 9;
    if (FReportLog) {
      // The log line shows the raw integers, not the scaled values, after 15 spaces and the header
      // word in four hex digits.
      std::string line = fmt::format("{:15}{:04X}: ", "", HeaderWord());
      for (long v : raw) line += fmt::format("{} ", v);
      LogIt(FLogId, line);
    }
    return QZ_No_Err;
  } catch (const std::exception& e) {
    // The values are cleared again so that a throw after scaling leaves no partial sample for the
    // caller.
    values.clear();
    LogException(FLogId, fmt::format("TSNMP_Device.GetReport({}) failed", FIP), &e);
    SetErrorMessage(std::string("SNMP request failed ") + e.what());
    return QZ_Err_RequestFailed;
  }
}
