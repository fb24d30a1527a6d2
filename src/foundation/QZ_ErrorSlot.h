#pragma once
// The last error of an object that several threads use: a code read without
// a lock, and its message under one.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/QZ_DllCommon.h"

class TQZ_ErrorSlot {
 public:
  void Set(TQZ_Result code, std::string_view message) {
    std::lock_guard lock(FLock);
    FMessage.assign(message);
    FCode = code;
  }
  void Clear() { Set(QZ_No_Err, {}); }
  TQZ_Result Code() const { return FCode; }
  std::string Message() const {
    std::lock_guard lock(FLock);
    return FMessage;
  }

 private:
  mutable std::mutex FLock;
  std::string FMessage;
  std::atomic<TQZ_Result> FCode{QZ_No_Err};
};
