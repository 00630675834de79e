#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/performance.h"
#include "telemetry/logger.h"

namespace tolvaren::platform {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::platform::performance";
constexpr int kBackgroundNice = 10;

// From linux/ioprio.h, which not every libc installs.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioWhoProcess = 1;

using Outcome = Result<void, std::string>;

// Each step answers 0 or the errno of its failure.
int renice_thread(pid_t tid) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kBackgroundNice) == 0 ? 0 : errno;
}

int idle_io_thread(pid_t tid) {
  return syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift) == 0 ? 0 : errno;
}

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The thread ids of a process, from /proc.
Result<std::vector<pid_t>, std::string> threads_of(const std::string& pid) {
  std::error_code ec;
  std::vector<pid_t> out;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t tid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec == std::errc{}) out.push_back(tid);
  }
  if (ec) return fail(ec.message());
  return out;
}

// Applies `step` to every thread; the first failure is the answer, but every
// thread is still tried. A thread that ended meanwhile does not count.
Outcome for_each_thread(const std::vector<pid_t>& threads, int (*step)(pid_t)) {
  int first = 0;
  for (pid_t tid : threads) {
    const int error = step(tid);
    if (error != 0 && error != ESRCH && first == 0) first = error;
  }
  if (first != 0) return fail(std::string(std::strerror(first)));
  return {};
}

}  // namespace

void set_background_process_priority() {
  auto threads = threads_of("self");
  if (!threads) threads = std::vector<pid_t>{current_tid()};
  if (auto r = for_each_thread(*threads, renice_thread); r) {
    telemetry::debug(kTarget, "Linux: Set background process priority (setpriority nice {})", kBackgroundNice);
  } else {
    telemetry::warn(kTarget, "Linux: Failed to set background process priority: {}", r.error());
  }
  if (auto r = for_each_thread(*threads, idle_io_thread); r) {
    telemetry::debug(kTarget, "Linux: idle I/O priority enabled for the app process");
  } else {
    telemetry::debug(kTarget, "Linux: idle I/O priority unavailable: {}", r.error());
  }
}

void set_background_thread_priority() {
  const pid_t tid = current_tid();
  int error = renice_thread(tid);
  if (error == 0) error = idle_io_thread(tid);
  if (error == 0) {
    telemetry::debug(kTarget, "Linux: Set background thread priority (setpriority nice {}, idle I/O class)",
                     kBackgroundNice);
  } else {
    telemetry::warn(kTarget, "Linux: Failed to set thread background priority: {}", std::strerror(error));
  }
}

void apply_eco_qos(std::uint32_t pid) {
  auto threads = threads_of(std::to_string(pid));
  if (!threads) {
    telemetry::debug(kTarget, "Linux: could not open pid {} for idle I/O priority: {}", pid, threads.error());
    return;
  }
  if (auto r = for_each_thread(*threads, idle_io_thread); r) {
    telemetry::debug(kTarget, "Linux: idle I/O priority applied to pid {}", pid);
  } else {
    telemetry::debug(kTarget, "Linux: idle I/O priority not applied to pid {}: {}", pid, r.error());
  }
}

}  // namespace tolvaren::platform
