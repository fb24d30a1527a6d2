#pragma once
// The flat, index-based call interface over all sources of the engine. Every
// call takes the source index first; text crosses it in caller buffers of
// QZ_TextBufferSize bytes, zero-terminated and cut where needed.

#include <cstdint>
#include <string>

#include "foundation/QZ_DllCommon.h"

class TSourceItem;

inline constexpr int QZ_TextBufferSize = 1024;

// API status numbers.
inline constexpr int QZ_StatusFailed = 0;
inline constexpr int QZ_StatusOk = 1;
inline constexpr int QZ_StatusTextCut = 6;
inline constexpr int QZ_StatusNotFound = 10;

int ApiStatus(TQZ_Result r);
const char* GetEngineVersion();
// The main window's check: at least 18.1.
bool EngineVersionAccepted(const std::string& versionText);

// Start-up and shutdown of the interface. Initialisation happens on first use
// as well; finalisation runs at process exit unless called before.
void Multi_Initialize();
void Multi_Finalize();
// Log id of the interface itself (that of the default source 0).
int Multi_LogId();
int Multi_SourceCount();

int Multi_AddSource();
void Multi_EnsureSource();
TSourceItem* Multi_GetSource(int id);

uint32_t Multi_EnumerateDevices(uint32_t kinds, const char** list);
const char* Multi_GetEnumerateError();

// Returns 1 (no error text), 0 (error text in buffer) or 10 (not-found text).
int Multi_SetOutputPath(int id, const char* path, char* errorBuffer);
// Buffer receives the log's error text (empty when fine) or the not-found text.
void Multi_SetDebugLog(int id, bool on, const char* debugId, char* buffer);
void Multi_GetDebugFilename(int id, char* buffer);
int Multi_DebugFlags(int id, bool reportLog, bool lowLevelLog);
int Multi_SetDebugLimit(int id, int logType, uint32_t size);
uint32_t Multi_GetBufferAmount(int id);
uint32_t Multi_GetTransmitBufferAmount(int id);
int Multi_GetUserID(int id);
int Multi_IsFileDevice(int id);
int64_t Multi_GetSerialNumber(int id);
// `connection` is a QZ_TextBufferSize buffer: in the connection string, out
// the error message on failure.
int Multi_OpenConnection(int id, char* connection, bool blocking);
int Multi_OpenConnectionEx(int id, char* connection, bool blocking, int contextMode,
                           const char* watchList);
void Multi_CloseConnection(int id);
int Multi_GetReport(int id, char* buffer);
// `cmd` holds `length` command bytes in a buffer of `capacity` bytes; a refusal
// copies its message back into it (zero-terminated, cut to the capacity).
int Multi_SendCommand(int id, char* cmd, int length, int capacity = QZ_TextBufferSize);
int Multi_StartTcpServer(int id, int* port);
int Multi_StopTcpServer(int id);
void Multi_GetTcpServerError(int id, char* buffer);
void Multi_TcpReportLog(int id, const char* text, int logType);
