// The standard library's stop requests as every task of the server uses them: a stop that comes
// while the task waits ends the wait, however the two threads interleave. (On Windows this holds
// only with the system's semaphores beneath std::stop_callback; see CMakeLists.txt.)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace kelloma {
namespace {

TEST(StopRequestsTest, AStopAlwaysEndsTheWaitItInterrupts) {
  // Each round the stop's wake-up may still be running when the waiter, woken, drops its
  // callback; the lost wake-up this guards against showed within a few thousand rounds.
  for (int round = 0; round < 3000; ++round) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::atomic<bool> waiting{false};
    std::stop_source stop;
    std::thread waiter([&] {
      std::unique_lock lock(mu);
      waiting = true;
      cv.wait(lock, stop.get_token(), [] { return false; });
    });
    while (!waiting) std::this_thread::yield();
    if (round % 2 != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    stop.request_stop();
    waiter.join();
  }
}

}  // namespace
}  // namespace kelloma
