/*
 * Lowers the priority of a thread, of the whole process and of a child, then asks the kernel for
 * the resulting nice value and I/O priority. Linux keeps both per thread, which is why the helpers
 * work with thread ids. Log lines are compared as well.
 */
#include "platform/performance.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "test_support/child_process.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::platform {
namespace {

using tolvaren::testing::ChildProcess;
using tolvaren::testing::LogCapture;
using tolvaren::testing::TempDir;

// Best effort at its lowest level: (class 2 << 13) | 7. The idle class (3)
// would starve while anything else uses the disk.
constexpr int kBackgroundIo = (2 << 13) | 7;

// glibc has no wrapper for this call. The id names a single thread, and for a process id that is
// its main thread.
int io_priority(pid_t tid) { return static_cast<int>(syscall(SYS_ioprio_get, 1, tid)); }
pid_t this_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

TEST(BackgroundPriority, ThreadHookLowersOnlyThatThread) {
  LogCapture logs;
  // The starting values are read, not assumed, because they depend on how the test process was
  // started.
  const int before = getpriority(PRIO_PROCESS, 0);
  const int io_before = io_priority(this_tid());
  // -100 lies outside the range of nice values, so a value that was never set cannot pass the
  // check.
  int inside = -100;
  int io_inside = -1;
  std::thread t([&] {
    set_background_thread_priority();
    inside = getpriority(PRIO_PROCESS, 0);
    io_inside = io_priority(this_tid());
  });
  t.join();
  // At least 10, not exactly 10, since the process may have been started with a higher nice value.
  EXPECT_GE(inside, 10);
  EXPECT_EQ(io_inside, kBackgroundIo);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
  EXPECT_EQ(io_priority(this_tid()), io_before);
  EXPECT_EQ(logs.count("Linux: Set background thread priority (setpriority nice 10, best-effort I/O level 7)"), 1u);
}

TEST(BackgroundPriority, ProcessCallLowersThreadsThatAlreadyRun) {
  std::promise<pid_t> started;
  std::promise<void> release;
  std::thread worker([&] {
    started.set_value(this_tid());
    release.get_future().wait();
  });
  // Waiting for the id makes sure that the worker exists before the process call, which is the
  // case under test. The worker then stays blocked until both threads were checked, as a finished
  // thread has no priority to read.
  const pid_t worker_tid = started.get_future().get();
  LogCapture logs;
  set_background_process_priority();
  for (pid_t tid : {this_tid(), worker_tid}) {
    SCOPED_TRACE(tid);
    EXPECT_GE(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 10);
    EXPECT_EQ(io_priority(tid), kBackgroundIo);
  }
  release.set_value();
  worker.join();
  const auto lines = logs.messages("tolvaren_lib::platform::performance");
  EXPECT_EQ(lines, (std::vector<std::string>{"Linux: Set background process priority (setpriority nice 10)",
                                             "Linux: lowest best-effort I/O priority enabled for the app process"}));
}

TEST(BackgroundPriority, ChildProcessGetsBackgroundPriority) {
  TempDir dir;
  // The child sleeps long enough to be alive during the checks.
  ChildProcess child({"sleep", "30"}, {"PATH=/usr/bin:/bin"}, std::nullopt, (dir / "out").string());
  LogCapture logs;
  apply_eco_qos(static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(io_priority(child.pid()), kBackgroundIo);
  EXPECT_GE(getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid())), 10);
  EXPECT_TRUE(logs.contains("Linux: background priority applied to pid " + std::to_string(child.pid()) +
                            " (nice 10, best-effort I/O level 7)"));

  // This is 2147483632 in decimal, above the highest process id Linux hands out, so no such
  // process can exist. The call has to log the failure and return.
  apply_eco_qos(0x7ffffff0u);
  EXPECT_TRUE(logs.contains("Linux: could not open pid 2147483632 for background priority: No such file or directory"));
}

}  // namespace
}  // namespace tolvaren::platform
