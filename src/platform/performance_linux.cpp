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

// From linux/ioprio.h, which not every libc installs. The idle class would get
// no disk time at all while anything else uses the disk, so a sync would stall
// behind any busy program; the lowest best-effort level only yields to it.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioLowestLevel = 7;
constexpr int kIoprioWhoProcess = 1;

using Outcome = Result<void, std::string>;

// Each step answers 0 or the errno of its failure.
int renice_thread(pid_t tid) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kBackgroundNice) == 0 ? 0 : errno;
}

int background_io_thread(pid_t tid) {
  const int priority = (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowestLevel;
  return syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, priority) == 0 ? 0 : errno;
}

// Both halves of background priority for one thread; the I/O step is tried
// whatever the first gave.
int background_thread(pid_t tid) {
  const int nice_error = renice_thread(tid);
  const int io_error = background_io_thread(tid);
  return nice_error != 0 ? nice_error : io_error;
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
  if (auto r = for_each_thread(*threads, background_io_thread); r) {
    telemetry::debug(kTarget, "Linux: lowest best-effort I/O priority enabled for the app process");
  } else {
    telemetry::debug(kTarget, "Linux: lowest best-effort I/O priority unavailable: {}", r.error());
  }
}

void set_background_thread_priority() {
  const pid_t tid = current_tid();
  const int error = background_thread(tid);
  if (error == 0) {
    telemetry::debug(kTarget, "Linux: Set background thread priority (setpriority nice {}, best-effort I/O level {})",
                     kBackgroundNice, kIoprioLowestLevel);
  } else {
    telemetry::warn(kTarget, "Linux: Failed to set thread background priority: {}", std::strerror(error));
  }
}

void apply_eco_qos(std::uint32_t pid) {
  auto threads = threads_of(std::to_string(pid));
  if (!threads) {
    telemetry::debug(kTarget, "Linux: could not open pid {} for background priority: {}", pid, threads.error());
    return;
  }
  if (auto r = for_each_thread(*threads, background_thread); r) {
    telemetry::debug(kTarget, "Linux: background priority applied to pid {} (nice {}, best-effort I/O level {})", pid,
                     kBackgroundNice, kIoprioLowestLevel);
  } else {
    telemetry::debug(kTarget, "Linux: background priority not applied to pid {}: {}", pid, r.error());
  }
}

}  // namespace tolvaren::platform
