#pragma once
// Result code of every device, reader, source and API operation.

#include <cstdint>
#include <string>

enum TQZ_Result : uint8_t {
  QZ_No_Err = 0,
  QZ_No_Err_ASCII,
  QZ_System_Err,
  QZ_Err_BadFormat,
  QZ_Err_BadFormatIgnore,
  QZ_Err_ReceiveBufferCleared,
  QZ_Err_ReceiveBufferOverflow,
  QZ_Err_DataTransferInterrupted,
  QZ_DLL_internalError,
  QZ_CmdIgnored,
  QZ_WriteError,
  QZ_DeviceNotConnected,
  QZ_DeviceNotFound,
  QZ_TooManyUser,
  QZ_HardwareFault,
  QZ_CAN_Err,
  QZ_Err_EndOfFile,
  QZ_Err_ServerDown,
  QZ_RpcCallFailed,
  QZ_RpcCallDenied,
  QZ_RpcResponseBadFormat,
  QZ_ServerNotConnected,
  QZ_NetworkNotConnected,
  QZ_SocketError,
  QZ_Err_CreateServerFailed,
  QZ_Err_StartServerFailed,
  QZ_Err_StopServerFailed,
  QZ_Err_ConnectFailed,
  QZ_Err_RequestTimeout,
  QZ_Err_RequestDenied,
  QZ_Err_RequestFailed,
  QZ_Err_ReceiveServerFailed,
  QZ_Err_RepeatRequest,
  QZ_Err_PingFailed,
  QZ_Err_NoWatch,
  QZ_Err_WatchErrorMsg,
};

// Number of defined result codes (QZ_No_Err .. QZ_Err_WatchErrorMsg).
inline constexpr int QZ_ResultCount = 36;

// Name of a result code for log lines and messages; the high bit is ignored.
std::string ResultName(unsigned code);
