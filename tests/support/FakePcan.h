#pragma once
// The test side of the CAN adapter's stand-in library (tests/fakes/pcan): the
// same library file the program loads, opened here once more for its
// FakePcan_* functions. Made before the program loads it (the path is set
// here) and kept until after the program released it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devices/QZ_CanDevice.h"

namespace vel_test {

struct TFakePcanFrame {
  uint32_t Id;
  uint8_t Type;
  uint8_t Len;
  uint8_t Data[8];

  std::string Bytes() const { return std::string(reinterpret_cast<const char*>(Data), Len); }
};

class TFakePcan {
 public:
  explicit TFakePcan(const std::string& path = VEL_FAKE_PCAN_PATH) {
    FHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(FHandle, nullptr) << dlerror();
    Find("FakePcan_Reset", FReset);
    Find("FakePcan_Written", FWritten);
    Find("FakePcan_Inject", FInject);
    Find("FakePcan_FailNextRead", FFailNextRead);
    Find("FakePcan_SetAllInUse", FSetAllInUse);
    Find("FakePcan_StartStream", FStartStream);
    Find("FakePcan_Streaming", FStreaming);
    Find("FakePcan_SetInitializeResult", FSetInitializeResult);
    QZ_CanSetLibraryPath(path);
    if (FReset) FReset();
  }
  ~TFakePcan() {
    QZ_CanSetLibraryPath("");
    if (FReset) FReset();
    if (FHandle) dlclose(FHandle);
  }
  TFakePcan(const TFakePcan&) = delete;
  TFakePcan& operator=(const TFakePcan&) = delete;

  std::vector<TFakePcanFrame> Written() const {
    std::vector<TFakePcanFrame> frames(FWritten(nullptr, 0));
    FWritten(frames.data(), static_cast<int>(frames.size()));
    return frames;
  }
  std::vector<TFakePcanFrame> WrittenTo(uint32_t id) const {
    std::vector<TFakePcanFrame> out;
    for (const auto& f : Written())
      if (f.Id == id) out.push_back(f);
    return out;
  }
  void Inject(uint32_t id, const std::string& data, uint8_t type = QZ_PcanMsgExtended) {
    FInject(id, type, reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint8_t>(data.size()));
  }
  void FailNextRead(uint32_t status) { FFailNextRead(status); }
  void SetAllInUse(uint32_t cmdId) { FSetAllInUse(cmdId, 1); }
  // The counter streams for another user, without our start command.
  void StartStream(uint32_t cmdId) { FStartStream(cmdId); }
  bool Streaming(uint32_t cmdId) const { return FStreaming(cmdId) != 0; }
  void SetInitializeResult(uint32_t status) { FSetInitializeResult(status); }

 private:
  template <class F>
  void Find(const char* name, F& fn) {
    fn = FHandle ? reinterpret_cast<F>(dlsym(FHandle, name)) : nullptr;
    EXPECT_NE(fn, nullptr) << name;
  }

  void* FHandle = nullptr;
  void (*FReset)() = nullptr;
  int (*FWritten)(TFakePcanFrame*, int) = nullptr;
  void (*FInject)(uint32_t, uint8_t, const uint8_t*, uint8_t) = nullptr;
  void (*FFailNextRead)(uint32_t) = nullptr;
  void (*FSetAllInUse)(uint32_t, int) = nullptr;
  void (*FStartStream)(uint32_t) = nullptr;
  int (*FStreaming)(uint32_t) = nullptr;
  void (*FSetInitializeResult)(uint32_t) = nullptr;
};

}  // namespace vel_test
