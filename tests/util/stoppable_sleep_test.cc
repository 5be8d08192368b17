/*
 * Checks that sleepFor returns false when a stop request ends it and true after its full length.
 */
#include "util/stoppable_sleep.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kelloma {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// The long sleeps below return only because the stop cuts them short.
TEST(StoppableSleep, StopEndsItAndSaysSo) {
  std::stop_source before;
  before.request_stop();
  EXPECT_FALSE(sleepFor(before.get_token(), milliseconds(hours(1))));

  std::stop_source during;
  // The thread may ask before or after the sleep begins, and both orders must give false. The
  // jthread joins itself at the end of the test.
  std::jthread stopper([&during] { during.request_stop(); });
  EXPECT_FALSE(sleepFor(during.get_token(), milliseconds(hours(1))));
}

TEST(StoppableSleep, FullLengthWithoutStop) {
  std::stop_source never;
  EXPECT_TRUE(sleepFor(never.get_token(), milliseconds(1)));
  EXPECT_TRUE(sleepFor({}, milliseconds(1))) << "a token without a source never fires";
}

}  // namespace
}  // namespace kelloma
