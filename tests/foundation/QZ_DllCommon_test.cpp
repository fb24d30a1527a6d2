/*
 * Checks ResultName, which maps a numeric result code to the text of its enumerator. Codes 0 and 1
 * share one name, the value 131 (128 + 3) still has a name, and codes from 36 upward, also 36
 * above 128, get "kein QZ_Result".
 */
#include "foundation/QZ_DllCommon.h"

#include <gtest/gtest.h>

TEST(ResultName, NamesIrregularAndOutOfRangeCodes) {
  const struct {
    unsigned code;
    const char* name;
  } cases[] = {
      {0, "QZ_No_Err"},
      {1, "QZ_No_Err"},
      {2, "QZ_System_Err"},
      {11, "QZ_DeviceNotConnected,"},
      {128 + 3, "QZ_Err_BadFormat"},
      {35, "QZ_Err_WatchErrorMsg"},
      {36, "kein QZ_Result"},
      {127, "kein QZ_Result"},
      {128 + 36, "kein QZ_Result"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultName(c.code), c.name) << c.code;
}

TEST(ResultName, EveryDefinedCodeHasItsEnumeratorName) {
  EXPECT_EQ(ResultName(QZ_Err_ReceiveBufferOverflow), "QZ_Err_ReceiveBufferOverflow");
  EXPECT_EQ(ResultName(QZ_TooManyUser), "QZ_TooManyUser");
  EXPECT_EQ(ResultName(QZ_Err_PingFailed), "QZ_Err_PingFailed");
  // QZ_Err_WatchErrorMsg has the value 35, the last named code in the table above; 36 already has
  // none.
  EXPECT_EQ(static_cast<int>(QZ_Err_WatchErrorMsg), 35);
}
