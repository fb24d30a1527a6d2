#include "logging/App_Recorder.h"
#include "sensors/VEL_SensorSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/App_Settings.h"
#include "sessions/App_Sessions.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/VEL_Sessions.h"

namespace {

// Sessions come from the table of kinds: a counter is made with its settings
// read, a kind that is not built in (or no kind at all) is told and not made.
TEST(Recorder, SessionsAreMadeByTheirKindAndUnknownKindsAreTold) {
  TQueuedUiDispatcher ui;
  TRecorder recorder(-1, {});
  TAppSettings s;
  s.LoadFromBytes(
      "Session_0_FriendlyName=Maser\r\nSession_1_SessionType=1\r\nSession_2_SessionType=99\r\n"
      "Session_3_SessionType=x\r\n");
  std::vector<std::string> told;
  auto counter = recorder.CreateSession(s, 0, ui, nullptr, told);
  ASSERT_NE(dynamic_cast<TQZSessionItem*>(counter.get()), nullptr);
  EXPECT_EQ(counter->FriendlyName(), "Maser");
  EXPECT_TRUE(told.empty());
  auto sensor = recorder.CreateSession(s, 1, ui, nullptr, told);
  ASSERT_NE(dynamic_cast<TSensorSessionItem*>(sensor.get()), nullptr);
  EXPECT_EQ(sensor->SessionType(), stSnmpSensor);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(recorder.CreateSession(s, 2, ui, nullptr, told), nullptr);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "Session_2_SessionType=99: this session type is not available");
  told.clear();
  // A type that does not read is told, and the session is a counter as on a first start.
  EXPECT_NE(recorder.CreateSession(s, 3, ui, nullptr, told), nullptr);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("Session_3_SessionType not read"), std::string::npos) << told[0];
}

// A definition follows the sessions the owner lists: a session that goes
// takes its part of the definitions with it, and saving names the rest by
// their new indices.
TEST(Recorder, DefinitionsFollowTheSessionsTheOwnerLists) {
  TQueuedUiDispatcher ui;
  TRecorder recorder(-1, {});
  TAppSettings s;
  s.LoadFromBytes(
      "Log_DefsCount=2\r\nLog_1_Count=1\r\nLog_1_Simple1_SessionIndex=0\r\nLog_1_Simple1_Enabled1=1\r\n"
      "Log_2_Count=1\r\nLog_2_Simple1_SessionIndex=1\r\nLog_2_Simple1_Enabled1=1\r\n");
  std::vector<std::string> told;
  auto a = recorder.CreateSession(s, 0, ui, nullptr, told);
  auto b = recorder.CreateSession(s, 1, ui, nullptr, told);
  recorder.SetSessions({a.get(), b.get()});
  EXPECT_TRUE(recorder.ReadLogDefinitions(s, "/tmp/").empty());
  ASSERT_NE(recorder.Sampler().GetDefinition(1), nullptr);

  // A goes; B becomes the first session.
  recorder.SetSessions({nullptr, b.get()});
  a.reset();
  EXPECT_EQ(recorder.Sampler().GetDefinition(0), nullptr);
  b->UpdateIndex(0);
  recorder.SetSessions({nullptr, b.get()});
  recorder.SaveLogDefinitions(s);
  EXPECT_EQ(s.GetValue("Log_DefsCount", int32_t{-1}), 1);
  EXPECT_EQ(s.GetValue("Log_1_Simple1_SessionIndex", int32_t{-1}), 0);
  recorder.Close();
}

}  // namespace
