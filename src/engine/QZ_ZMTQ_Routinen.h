#pragma once
// The flat, index-based call interface over all sources of the engine. Every
// call takes the source index first. Text crosses it in caller buffers whose
// capacity (bytes, zero byte included) the caller states: nothing is read or
// written beyond it, texts written are zero-terminated and cut where needed.
// A buffer given as (nullptr, 0) means "no text wanted" where a call only
// returns a message; a pointer without room, room without a pointer, or a
// length beyond the capacity is refused with QZ_StatusInvalidParameter.

#include <cstdint>
#include <string>

#include "engine/QZ_EngineVersion.h"
#include "foundation/QZ_DllCommon.h"

class TSourceItem;

inline constexpr int QZ_TextBufferSize = 1024;

// API status numbers: what a call or a read came to.
inline constexpr int QZ_StatusFailed = 0;          // any other result; the text says why
inline constexpr int QZ_StatusOk = 1;
// A buffer or length the caller gave does not fit; nothing was done.
inline constexpr int QZ_StatusInvalidParameter = 2;
inline constexpr int QZ_StatusWriteError = 3;      // sending failed, the port is closed
inline constexpr int QZ_StatusServerDown = 4;      // a remote data server went away
inline constexpr int QZ_StatusTextCut = 6;         // a report cut to the caller's buffer
inline constexpr int QZ_StatusNotConnected = 7;    // no device, or a replayed file ended
inline constexpr int QZ_StatusBufferOverflow = 8;  // the receive buffer had no room
inline constexpr int QZ_StatusHardwareFault = 9;   // the device reported a fault, port closed
inline constexpr int QZ_StatusNotFound = 10;       // no source of that index
inline constexpr int QZ_StatusCmdIgnored = 11;     // a command was not accepted

int ApiStatus(TQZ_Result r);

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
int Multi_SetOutputPath(int id, const char* path, char* errorBuffer, int capacity);
// Buffer receives the log's error text (empty when fine, status 1; status 0
// with the text) or the not-found text.
int Multi_SetDebugLog(int id, bool on, const char* debugId, char* buffer, int capacity);
int Multi_GetDebugFilename(int id, char* buffer, int capacity);
int Multi_DebugFlags(int id, bool reportLog, bool lowLevelLog);
int Multi_SetDebugLimit(int id, int logType, uint32_t size);
uint32_t Multi_GetBufferAmount(int id);
uint32_t Multi_GetTransmitBufferAmount(int id);
int Multi_GetUserID(int id);
int Multi_IsFileDevice(int id);
// 1 when a worker thread feeds the open source's device, so that its reports
// come in bursts (a reader drains them, then pauses); 0 otherwise, for a
// closed source and for an unknown id. The source's transport decides.
int Multi_IsWorkerFed(int id);
// A read of the source waiting for data returns at once (its reader is asked
// to stop, or the source is being closed).
void Multi_WakeReader(int id);

// What the transport of a connection string asks of a session, decided from
// the string alone (nothing is opened or logged): QZ_Trait* bits, 0 for a
// string that names no port.
inline constexpr uint32_t QZ_TraitWorkerFed = 1;       // a worker fills the buffer: read in bursts
inline constexpr uint32_t QZ_TraitSetUpBySession = 2;  // no settings of its own: the session sets channels, mode and rate
inline constexpr uint32_t QZ_TraitPaced = 4;           // reports are taken at the session's interval
uint32_t Multi_ConnectionTraits(const char* connection);
int64_t Multi_GetSerialNumber(int id);
// Recordings opened from now on replay at the pace of their time stamps (the
// default) or, off, as fast as they can be read (for analysis).
void Multi_SetReplayPaced(bool on);
// `connection` holds the zero-terminated connection string in a buffer of
// `capacity` bytes; on failure it receives the error message.
int Multi_OpenConnection(int id, char* connection, int capacity, bool blocking);
int Multi_OpenConnectionEx(int id, char* connection, int capacity, bool blocking, int contextMode,
                           const char* watchList);
void Multi_CloseConnection(int id);
// The next report line (or message) into `buffer`; status 6 when it was cut.
int Multi_GetReport(int id, char* buffer, int capacity);
// Up to `maxReports` reports at once, for a reader that takes them as fast as
// they come: the first read is Multi_GetReport's (it may wait); more follow
// while the source has bytes waiting and the room left takes a whole report
// (QZ_TextBufferSize). The texts lie one after the other in `buffer`, each
// ended by its zero byte; `*count` says how many (at least 1 when the buffer
// is usable). The status is the last report's: any status but 1 ends the batch.
int Multi_GetReports(int id, char* buffer, int capacity, int maxReports, int* count);
// `cmd` holds `length` command bytes in a buffer of `capacity` bytes; a refusal
// copies its message back into it (zero-terminated, cut to the capacity).
int Multi_SendCommand(int id, char* cmd, int length, int capacity);
// `address`: the address to listen on (IPv4 or IPv6); null or empty for every interface.
// The archive of the source's local data server: switched on or off (off at
// first), and its root folder (empty: the user's data folder); the folder's
// error text comes back in the buffer, status 0 when taken.
int Multi_EnableArchive(int id, bool on);
int Multi_SetArchivePath(int id, const char* path, char* errorBuffer, int capacity);
int Multi_StartTcpServer(int id, int* port, const char* address);
int Multi_StopTcpServer(int id);
int Multi_GetTcpServerError(int id, char* buffer, int capacity);
void Multi_TcpReportLog(int id, const char* text, int logType);
