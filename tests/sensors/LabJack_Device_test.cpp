/*
 * Tests TLabJack_Device and the module's library loader against the library at
 * VEL_FAKE_LABJACK_PATH. That library exports extra FakeLJM_ functions that let a test set
 * failures, device counts and read values, and then inspect the arguments the device passed. SetUp
 * loads the library through LabJack_LoadLibrary and then reaches the same loaded copy with dlopen,
 * so the controls and the device's calls share one state; TearDown releases both references. Make
 * gives each device a debug log in a temporary folder. Log turns that log off before reading it
 * back, so the file is complete.
 */
#include "sensors/LabJack_Device.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/VEL_Settings.h"
#include "support/TempDir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The stand-in library's controls (tests/fakes/labjack).
struct TFakeControls {
  void (*Reset)();
  void (*SetFail)(const char*);
  void (*SetNumFound)(int);
  void (*SetValues)(const double*);
  void (*LastOpen)(int*, int*, char*, int);
  int (*LastRead)(int*, int*);
  int (*OpenCount)();
  int (*CloseCount)();
};

class LabJackDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(logs_.path.empty());
    // Loading must succeed first, because dlopen with RTLD_NOLOAD returns a handle only for a
    // library already in the process.
    ASSERT_TRUE(LabJack_LoadLibrary(VEL_FAKE_LABJACK_PATH)) << LabJack_LoadError();
    // The same library the loader holds: dlopen hands out the loaded one.
    controls_ = dlopen(VEL_FAKE_LABJACK_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(controls_, nullptr);
    Find(fake_.Reset, "FakeLJM_Reset");
    Find(fake_.SetFail, "FakeLJM_SetFail");
    Find(fake_.SetNumFound, "FakeLJM_SetNumFound");
    Find(fake_.SetValues, "FakeLJM_SetValues");
    Find(fake_.LastOpen, "FakeLJM_LastOpen");
    Find(fake_.LastRead, "FakeLJM_LastRead");
    Find(fake_.OpenCount, "FakeLJM_OpenCount");
    Find(fake_.CloseCount, "FakeLJM_CloseCount");
    // Puts the library's controls back to their reset state, so a failure mode or value set by an
    // earlier test does not carry over.
    fake_.Reset();
  }
  // Frees the loader's reference first, then drops the extra reference the RTLD_NOLOAD dlopen
  // took; controls_ stays null when SetUp stopped before setting it.
  void TearDown() override {
    LabJack_FreeLibrary();
    if (controls_) dlclose(controls_);
  }

  // Casts the address dlsym finds to the pointer type of fn; a name the library does not export
  // leaves fn null and fails with that name.
  template <class F>
  void Find(F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(controls_, name));
    ASSERT_NE(fn, nullptr) << name;
  }

  std::unique_ptr<TLabJack_Device> Make() {
    auto device = std::make_unique<TLabJack_Device>();
    device->SetOutputPath(logs_.path + "/");
    EXPECT_EQ(device->SetDebugLog(true, "labjack"), "");
    return device;
  }

  // Switching the debug log off first closes the file, so all the device wrote is on disk before
  // Sensor_<name>.txt is read.
  std::string Log(TLabJack_Device& device) {
    device.SetDebugLog(false, "labjack");
    std::ifstream in(logs_.path + "/Sensor_labjack.txt", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  struct TOpenArgs {
    int DeviceType, ConnectionType;
    std::string Identifier;
  };
  // The library copies the identifier of the last open into the 64-byte buffer, along with the
  // device and connection types it was passed.
  TOpenArgs LastOpen() {
    TOpenArgs args{};
    char id[64];
    fake_.LastOpen(&args.DeviceType, &args.ConnectionType, id, sizeof id);
    args.Identifier = id;
    return args;
  }

  void* controls_ = nullptr;
  TFakeControls fake_{};
  vel_test::TTempDir logs_{"vel_labjack_log"};
};

TEST_F(LabJackDeviceTest, ReadsTheEightAnalogInputsAsFloatsInOneCall) {
  auto device = Make();
  // Starts non-empty to show that a successful open clears the error text.
  std::string error = "x";
  ASSERT_TRUE(device->OpenConnection("470012345", error)) << error;
  EXPECT_EQ(error, "");
  std::vector<double> v;
  ASSERT_EQ(device->GetReport(v), QZ_No_Err) << device->ErrorMessage();
  EXPECT_THAT(v, ElementsAre(0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0));

  int addresses[8], types[8];
  // One read call covers all eight inputs: eight addresses spaced two apart, each with type 3.
  EXPECT_EQ(fake_.LastRead(addresses, types), 8);
  EXPECT_THAT(addresses, ElementsAre(0, 2, 4, 6, 8, 10, 12, 14));  // AIN0..AIN7
  EXPECT_THAT(types, ElementsAre(3, 3, 3, 3, 3, 3, 3, 3));

  // Negative, zero and small fractional values show the readings pass through unchanged.
  const double changed[8] = {-10.0, 0.0, 0.125, 4.9, 5.0, 2.5e-3, 1.0, 3.3};
  fake_.SetValues(changed);
  ASSERT_EQ(device->GetReport(v), QZ_No_Err);
  EXPECT_THAT(v, ElementsAreArray(changed));
}

TEST_F(LabJackDeviceTest, TheIdentifierChoosesDeviceAndConnectionType) {
  struct TCase {
    const char* Identifier;
    int DeviceType, ConnectionType;
    const char* Passed;
  };
  // The identifier's form decides what reaches the library: the demo name is passed as "-2" with
  // both types 0, an IPv4 address as type 4 with connection 3, and a digits-only serial as type 4
  // with connection 1.
  const TCase cases[] = {
      {"DemoSensor", 0, 0, "-2"},                 // the library's demo device, any type
      {"127.0.0.1", 4, 3, "127.0.0.1"},           // a T4 over TCP
      {"470012345", 4, 1, "470012345"},           // a T4 over USB
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Identifier);
    auto device = Make();
    std::string error;
    ASSERT_TRUE(device->OpenConnection(c.Identifier, error)) << error;
    EXPECT_TRUE(device->IsOpen());
    const TOpenArgs args = LastOpen();
    EXPECT_EQ(args.DeviceType, c.DeviceType);
    EXPECT_EQ(args.ConnectionType, c.ConnectionType);
    EXPECT_EQ(args.Identifier, c.Passed);
    EXPECT_THAT(Log(*device), HasSubstr(std::string("TLabJack_Device.OpenConnection ") + c.Identifier));
  }
}

TEST_F(LabJackDeviceTest, FailuresOfTheLibraryBecomeMessagesAndCodes) {
  {
    auto device = Make();
    std::string error;
    EXPECT_FALSE(device->OpenConnection("123", error));
    EXPECT_EQ(error, "Open LabJack device failed: LJME_DEVICE_NOT_FOUND");
    EXPECT_EQ(device->ErrorMessage(), error);
    EXPECT_FALSE(device->IsOpen());
    EXPECT_THAT(Log(*device), HasSubstr("TLabJack_Device.OpenConnection Open LabJack device failed: LJME_DEVICE_NOT_FOUND"));
  }
  {
    auto device = Make();
    std::string error;
    ASSERT_TRUE(device->OpenConnection("DemoSensor", error));
    // Makes the library's read fail; v starts with an element to show that a failed report empties
    // it.
    fake_.SetFail("Read");
    std::vector<double> v{1.0};
    EXPECT_EQ(device->GetReport(v), QZ_System_Err);
    EXPECT_THAT(v, IsEmpty());
    EXPECT_EQ(device->ErrorMessage(), "Reading from LabJack device failed: LJME_READ_FAILED, error address=4");
    EXPECT_THAT(Log(*device), HasSubstr("TLabJack_Device.GetReport Reading from LabJack device failed: "));
  }
  {
    auto device = Make();
    std::string error;
    // An empty name clears the failure mode, so the open succeeds before Close is made to fail.
    fake_.SetFail("");
    ASSERT_TRUE(device->OpenConnection("DemoSensor", error));
    fake_.SetFail("Close");
    // The count shows that the second CloseConnection never reaches the library, because the first
    // one marked the device closed even though it failed.
    const int closesBefore = fake_.CloseCount();
    device->CloseConnection();
    EXPECT_EQ(device->ErrorMessage(), "Close LabJack device failed: LJME_INVALID_HANDLE");
    EXPECT_FALSE(device->IsOpen());
    device->CloseConnection();  // closed already: the library is not asked again
    EXPECT_EQ(fake_.CloseCount(), closesBefore + 1);
    const std::string log = Log(*device);
    EXPECT_THAT(log, HasSubstr("TLabJack_Device.CloseConnection"));
    EXPECT_THAT(log, HasSubstr("Close LabJack device failed: LJME_INVALID_HANDLE"));
  }
}

TEST_F(LabJackDeviceTest, TheDeviceClosesItsHandleWhenItGoesAndWhenOpenedAgain) {
  {
    auto device = Make();
    std::string error;
    ASSERT_TRUE(device->OpenConnection("DemoSensor", error));
    // Reopening an open device closes the first handle: one handle stays open after two opens, and
    // none once the device is destroyed at the end of the block.
    ASSERT_TRUE(device->OpenConnection("470012345", error));
    EXPECT_EQ(fake_.OpenCount(), 1);
  }
  EXPECT_EQ(fake_.OpenCount(), 0);
}

TEST_F(LabJackDeviceTest, WithoutTheLibraryEveryCallSaysItIsNotLoaded) {
  auto device = Make();
  std::string error;
  ASSERT_TRUE(device->OpenConnection("470012345", error));

  // A library without one of the functions counts as not loaded.
  EXPECT_FALSE(LabJack_LoadLibrary(VEL_FAKE_LABJACK_INCOMPLETE_PATH));
  // A failed load leaves no library loaded, not even the one loaded before.
  EXPECT_FALSE(LabJack_LibraryLoaded());
  EXPECT_THAT(LabJack_LoadError(), HasSubstr("LJM_eReadName"));
  EXPECT_EQ(LabJack_LibraryName(), "libLabJackM.so");
  const std::string missing = "Library libLabJackM.so not loaded";

  device->CloseConnection();
  // Without a library, the close still marks the device closed and names the identifier it was
  // opened with.
  EXPECT_EQ(device->ErrorMessage(), "Close 470012345 failed: " + missing);
  EXPECT_FALSE(device->IsOpen());

  EXPECT_FALSE(device->OpenConnection("DemoSensor", error));
  EXPECT_EQ(error, "Open DemoSensor failed: " + missing);
  EXPECT_EQ(device->ErrorMessage(), error);

  std::vector<double> v{1.0};
  EXPECT_EQ(device->GetReport(v), QZ_System_Err);
  EXPECT_THAT(v, IsEmpty());
  EXPECT_THAT(device->ErrorMessage(), HasSubstr(missing));

  TLabJackInfo info;
  EXPECT_FALSE(LabJack_ListDevices(info));
  EXPECT_EQ(info.ErrorMessage, "Enumerating LabJack devices failed: " + missing);
  EXPECT_EQ(info.NumFound, 0);

  // The text names the library asked for.
  EXPECT_FALSE(LabJack_LoadLibrary("/nonexistent/libOther.so"));
  EXPECT_FALSE(device->OpenConnection("DemoSensor", error));
  EXPECT_EQ(error, "Open DemoSensor failed: Library libOther.so not loaded");
}

TEST_F(LabJackDeviceTest, TheProgramLoadsTheLibraryTheSettingNames) {
  LabJack_FreeLibrary();
  // An empty setting falls back to libLabJackM.so, which is left to dlopen's own search.
  VELSettings().SetLabJackLibrary("");
  EXPECT_EQ(VELSettings().LabJackLibrary(), "libLabJackM.so");  // found the way dlopen finds libraries
  VELSettings().SetLabJackLibrary(VEL_FAKE_LABJACK_PATH);
  EXPECT_TRUE(LabJack_LoadConfiguredLibrary()) << LabJack_LoadError();
  EXPECT_TRUE(LabJack_LibraryLoaded());
  // The setting is process-wide, so it is emptied again for later tests.
  VELSettings().SetLabJackLibrary("");
}

TEST_F(LabJackDeviceTest, TheSearchTrustsNoCountBeyondItsArrays) {
  struct TCase {
    int Reported, Kept;
  };
  for (const TCase c : {TCase{2, 2}, TCase{128, 128}, TCase{1000, 128}, TCase{-5, 0}}) {
    SCOPED_TRACE(c.Reported);
    // More than 128 devices reported is cut to 128, and a negative count becomes 0, so the result
    // never claims more entries than its arrays hold.
    fake_.SetNumFound(c.Reported);
    TLabJackInfo info;
    ASSERT_TRUE(LabJack_ListDevices(info)) << info.ErrorMessage;
    EXPECT_EQ(info.Error, 0);
    EXPECT_EQ(info.NumFound, c.Kept);
    if (c.Kept >= 2) {
      EXPECT_EQ(info.SerialNumbers[1], 470012346);
      EXPECT_EQ(info.ConnectionTypes[1], 3);
    }
  }
  // A failing enumeration returns false with a nonzero error and no devices.
  fake_.SetFail("List");
  TLabJackInfo info;
  EXPECT_FALSE(LabJack_ListDevices(info));
  EXPECT_NE(info.Error, 0);
  EXPECT_EQ(info.ErrorMessage, "Enumerating LabJack devices failed: LJME_LIST_FAILED");
  EXPECT_EQ(info.NumFound, 0);
}

}  // namespace
