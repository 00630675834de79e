#pragma once
// Small helpers the benchmark programs share: wall time and timing an
// external command (b3sum, rclone) the same way for every comparison.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "telemetry/logger.h"

extern char** environ;

namespace tolvaren::bench {

using Clock = std::chrono::steady_clock;

// The benchmarks' log: warnings only, into `folder`; with
// TOLVAREN_BENCH_PHASES=1 also how long each timed step took.
inline void init_bench_log(const std::filesystem::path& folder) {
  setenv("TOLVAREN_LOG", "warn", 0);
  telemetry::init_logger(folder);
  if (std::getenv("TOLVAREN_BENCH_PHASES") != nullptr) {
    telemetry::set_level_filter("warn,perf=info");
    telemetry::set_debug_log_enabled(true);
  }
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a command with its output discarded; returns the wall time, or a
// negative number when it could not run or failed.
inline double time_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

}  // namespace tolvaren::bench
