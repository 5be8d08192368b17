/*
 * Adds 61 lines to a log and checks that the oldest one drops out while the rest keep their order.
 */
#include "admin/activity_log.h"

#include <gtest/gtest.h>

namespace kelloma {
namespace {

TEST(ActivityLogTest, KeepsTheNewest60LinesWithTheirClockTime) {
  ActivityLog log;
  for (int i = 1; i <= 61; ++i) log.add("line " + std::to_string(i));
  auto logs = log.snapshot();
  ASSERT_EQ(logs.size(), 60u);
  EXPECT_EQ(logs.front().Msg, "line 2");
  EXPECT_EQ(logs.back().Msg, "line 61");
  // Asserted first, because the checks below index into this text.
  ASSERT_EQ(logs.back().Time.size(), 8u);
  EXPECT_EQ(logs.back().Time[2], ':');
  EXPECT_EQ(logs.back().Time[5], ':');
}

}  // namespace
}  // namespace kelloma
