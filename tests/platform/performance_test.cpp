#include "platform/performance.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

namespace tolvaren::platform {
namespace {

TEST(BackgroundPriority, ThreadHookLowersOnlyThatThread) {
  const int before = getpriority(PRIO_PROCESS, 0);
  int inside = -100;
  std::thread t([&] {
    set_background_thread_priority();
    inside = getpriority(PRIO_PROCESS, 0);
  });
  t.join();
  EXPECT_GE(inside, 10);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
}

}  // namespace
}  // namespace tolvaren::platform
