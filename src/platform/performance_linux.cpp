#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/performance.h"
#include "telemetry/logger.h"

namespace tolvaren::platform {
namespace {
constexpr const char* kTarget = "tolvaren_lib::platform::performance";
constexpr int kBackgroundNice = 10;

// On Linux, nice values are per thread: PRIO_PROCESS with a thread id changes
// only that thread; with 0 from the main thread, the main thread, whose value
// every thread created later inherits.
void renice(pid_t who) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(who), kBackgroundNice) != 0) {
    telemetry::warn(kTarget, "Failed to lower priority (setpriority): {}", std::strerror(errno));
  }
}
}  // namespace

void set_background_process_priority() { renice(0); }

void set_background_thread_priority() { renice(static_cast<pid_t>(syscall(SYS_gettid))); }

}  // namespace tolvaren::platform
